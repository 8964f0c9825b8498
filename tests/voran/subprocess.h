// The built program (VORAN_BIN) run as the logoff batch file runs it: a
// separate process with exactly the environment given, in its own current
// directory, its standard output captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace voran_test {

struct Outcome {
  int code = -1;    // the exit code; -1 when the process did not exit
  std::string out;  // everything it wrote to standard output
};

// A started run. Its process waits at the start until released, so that
// several runs can be made to start at the same moment.
struct Started {
  pid_t pid = -1;
  int out_fd = -1;   // the read end of its standard output
  int gate_fd = -1;  // closing it releases the process
};

inline Started start_voran(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& cwd) {
  std::vector<char*> argv{const_cast<char*>(VORAN_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Started s;
  int out[2], gate[2];
  if (::pipe(out) != 0) return s;
  if (::pipe(gate) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return s;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) > 0) {
    }
    ::close(gate[0]);
    if (::chdir(cwd.c_str()) == 0) ::execve(VORAN_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(gate[0]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(gate[1]);
    return s;
  }
  s.pid = pid;
  s.out_fd = out[0];
  s.gate_fd = gate[1];
  return s;
}

inline void release(Started& s) {
  if (s.gate_fd >= 0) ::close(s.gate_fd);
  s.gate_fd = -1;
}

// Releases the run if it was not, reads its output to the end and waits for it.
inline Outcome finish_voran(Started& s) {
  Outcome r;
  if (s.pid < 0) return r;
  release(s);
  char buf[4096];
  for (ssize_t n; (n = ::read(s.out_fd, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(s.out_fd);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline Outcome run_voran(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& cwd) {
  Started s = start_voran(args, env, cwd);
  return finish_voran(s);
}

}  // namespace voran_test
