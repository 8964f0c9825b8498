// The Linux part of child.h: fork and exec, pipes for the streams. The
// forked process keeps none of the parent's descriptors but its three
// streams (and the gate of a held start), so that a child's pipe ends are
// held by that child alone and each end of input reaches the child it is
// meant for.

#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace testing_support {

struct Child::System {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1, gate = -1;  // the parent's ends
};

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// In the forked process: only calls that are safe between fork and exec.
[[noreturn]] void become(pid_t parent, const char* path, char* const* argv, char* const* envp, const Launch& how,
                         int in, int out, int err, int gate) {
  // A test that dies takes its children along (also one that died before
  // the request was made).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (!how.out_file.empty()) out = ::open(how.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!how.err_file.empty()) err = ::open(how.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0)) ::_exit(127);
  if (gate >= 0 && ::dup2(gate, 3) < 0) ::_exit(127);
  ::close_range(gate >= 0 ? 4 : 3, UINT_MAX, 0);
  if (gate >= 0) {
    char c;
    while (::read(3, &c, 1) > 0) {
    }
    ::close(3);
  }
  if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(127);
  if (envp != nullptr) {
    ::execve(path, argv, envp);
  } else {
    ::execv(path, argv);
  }
  ::_exit(127);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (const std::string& t : texts) p.push_back(const_cast<char*>(t.c_str()));
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string this_program() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Child::Child() : sys_(new System) {}

void Child::free_system() {
  for (int* fd : {&sys_->in, &sys_->out, &sys_->err, &sys_->gate}) close_fd(*fd);
  delete sys_;
}

Child Child::program(const std::string& program, const std::vector<std::string>& args, const Launch& how) {
  Child c;
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(texts);
  std::vector<char*> envp = how.env ? pointers(*how.env) : std::vector<char*>{};
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, gate[2] = {-1, -1};
  bool piped = ::pipe2(in, O_CLOEXEC) == 0 && (!how.out_file.empty() || ::pipe2(out, O_CLOEXEC) == 0) &&
               (!how.capture_err || ::pipe2(err, O_CLOEXEC) == 0) && (!how.held || ::pipe2(gate, O_CLOEXEC) == 0);
  pid_t parent = ::getpid();
  pid_t pid = piped ? ::fork() : -1;
  if (pid == 0) {
    become(parent, program.c_str(), argv.data(), how.env ? envp.data() : nullptr, how, in[0], out[1], err[1], gate[0]);
  }
  for (int fd : {in[0], out[1], err[1], gate[0]}) {
    if (fd >= 0) ::close(fd);
  }
  c.sys_->pid = pid;
  c.sys_->in = in[1];
  c.sys_->out = out[0];
  c.sys_->err = err[0];
  c.sys_->gate = gate[1];
  if (pid < 0) {
    for (int* fd : {&c.sys_->in, &c.sys_->out, &c.sys_->err, &c.sys_->gate}) close_fd(*fd);
  }
  return c;
}

bool Child::started() const { return sys_ != nullptr && sys_->pid > 0; }

void Child::release() { close_fd(sys_->gate); }

void Child::close_input() { close_fd(sys_->in); }

int Child::read_some(bool err, char* buf, int n) {
  int fd = err ? sys_->err : sys_->out;
  if (fd < 0) return 0;
  ssize_t got;
  do {
    got = ::read(fd, buf, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<int>(got) : 0;
}

int Child::wait_for_end() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(sys_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == sys_->pid ? exit_code(status) : -1;
}

bool Child::running() {
  if (code_ || !started()) return false;
  int status = 0;
  if (::waitpid(sys_->pid, &status, WNOHANG) != sys_->pid) return true;
  code_ = exit_code(status);
  return false;
}

void Child::kill() {
  if (running()) ::kill(sys_->pid, SIGKILL);
}

void tell_parent(const std::string& line) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

void wait_for_parent() {
  char buf[64];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) return;
  }
}

void die_now() {
  ::raise(SIGKILL);
  ::_exit(KILLED);  // not reached
}

}  // namespace testing_support
