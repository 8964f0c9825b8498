// Child processes by fork: the child shares nothing with the parent but what
// it inherits, and ends with _exit, an exception included, so that nothing
// of the parent's (exit handlers, buffered output, a test framework) runs on
// in it. Each child has a pipe to its parent for what it hands over.

#include "dos/process.h"

#include <cerrno>
#include <map>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/dos.h"
#include "dos/process_common.h"

namespace dos {

namespace {

std::map<int, int> g_from_child;  // the parent's: a child's id, the read end of its pipe
int g_to_parent = -1;             // a child's: the write end of its pipe

}  // namespace

int start_child(const char* name, const std::vector<std::string>& args) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    set_error(ERR_MFILE);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    set_error(errno == ENOMEM ? ERR_NOMEM : ERR_MFILE);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(pipe[0]);
    g_to_parent = pipe[1];
    ::_exit(internal::run_body(name, args));
  }
  ::close(pipe[1]);
  g_from_child[static_cast<int>(pid)] = pipe[0];
  return static_cast<int>(pid);
}

bool send_to_parent(const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(g_to_parent, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int wait_child(int id, std::string* sent) {
  if (sent != nullptr) sent->clear();
  if (auto it = g_from_child.find(id); it != g_from_child.end()) {
    // Read to the end first: a child blocked on a full pipe never ends.
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(it->second, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sent != nullptr) sent->append(buf, static_cast<size_t>(n));
    }
    ::close(it->second);
    g_from_child.erase(it);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(id), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace dos
