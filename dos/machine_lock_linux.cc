// The machine lock (machine_lock.h) on Linux: a flock on a file of
// /run/lock or /tmp.

#include "dos/machine_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/linux_calls.h"

namespace dos::machine_lock {

namespace {

// A file that is not a regular file of this user (left, or put there, by
// another) is not taken: whoever else can lock it could hold every open of
// this user's nodes, or let a swap pass unguarded.
bool safe_lock_file(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The lock file, opened without following a link; made when it is not
// there (an open that makes a file of the name never takes another's: a
// sticky directory may refuse that). -1 when it cannot be had safely.
int open_lock_file() {
  const std::string name = path();
  const int how = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int tries = 0; tries < 3; ++tries) {
    int fd = linux_calls::calls().open(name.c_str(), how, 0);
    if (fd < 0 && errno == ENOENT) fd = linux_calls::calls().open(name.c_str(), how | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // made by another process just now
    if (fd < 0) return -1;
    if (safe_lock_file(fd)) return fd;
    ::close(fd);
    return -1;
  }
  return -1;
}

int take(int fd, int operation) {
  int r;
  do {
    r = linux_calls::calls().flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

// Found once per process: every open and close on a machine with an SMB
// mount takes the lock.
std::string path() {
  static const std::string name = [] {
    struct stat st;
    std::string dir = ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/tmp";
    dir += "/voran-smb-";
    dir += std::to_string(::geteuid());
    dir += ".lock";
    return dir;
  }();
  return name;
}

Hold::Hold(Mode mode) {
  if (mode == None) return;
  int saved = errno;
  fd_ = open_lock_file();
  if (fd_ >= 0 && take(fd_, mode == Exclusive ? LOCK_EX : LOCK_SH) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  errno = saved;
}

void Hold::release() {
  if (fd_ < 0) return;
  int saved = errno;
  take(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  errno = saved;
}

}  // namespace dos::machine_lock
