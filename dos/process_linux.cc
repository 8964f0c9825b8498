// Child processes by fork: the child shares nothing with the parent but what
// it inherits, and ends with _exit, an exception included, so that nothing
// of the parent's (exit handlers, buffered output, a test framework) runs on
// in it.

#include "dos/process.h"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include "dos/dos.h"
#include "dos/process_common.h"

namespace dos {

int start_child(const char* name, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) {
    set_error(errno == ENOMEM ? ERR_NOMEM : ERR_MFILE);
    return -1;
  }
  if (pid == 0) ::_exit(internal::run_body(name, args));
  return static_cast<int>(pid);
}

int wait_child(int id) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(id), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace dos
