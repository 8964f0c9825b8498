// A measured run in a process of its own, for the benchmarks that run the
// updater and its floor side by side: what one run learnt and kept (the dos
// layer's listings and names) does not carry over to the next, and its
// output goes nowhere.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

#include "bench/peers.h"
#include "dos/dos.h"

namespace bench {

// Runs work in a forked child and gives back what it returned, sent back
// through a pipe; the benchmark ends with a message when the child gives
// nothing back or does not exit with 0.
template <typename Result, typename Work>
Result in_child(Work work) {
  static_assert(std::is_trivially_copyable_v<Result>, "the result crosses a pipe as bytes");
  int fds[2];
  if (::pipe(fds) != 0) die("cannot make a pipe");
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    Result r = work();
    ssize_t ignored = ::write(fds[1], &r, sizeof r);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  Result r;
  bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a measured run failed");
  return r;
}

// Standard output and the console go nowhere for the scope of this object;
// every other call goes to the system as in a run without it (reads of a
// range no other handle can lock too: the wrapper would make them ask).
class QuietEnv : public dos::EnvWrapper {
 public:
  QuietEnv() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~QuietEnv() override { dos::set_env(previous_); }
  QuietEnv(const QuietEnv&) = delete;
  QuietEnv& operator=(const QuietEnv&) = delete;
  void write_stdout(const char*, size_t) override {}
  void write_console(const char*, size_t) override {}
  void clear_screen() override {}
  int32_t read_unlocked_range(dos::Handle h, void* buf, uint32_t count) override {
    return target()->read_unlocked_range(h, buf, count);
  }

 private:
  dos::Env* previous_;
};

}  // namespace bench
