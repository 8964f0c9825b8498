// The Linux system calls under the services whose failures only a network
// file system gives (a name that leads to another file than the listing
// says, an ESTALE open, a short pwrite), or a failing disk (a sync's I/O
// error), behind a replaceable table so that tests can make them happen on
// a local disk, and watch their order. The services (dos_linux.cc), the
// shared-file unit (shared_fs_linux.cc) and the machine lock
// (machine_lock_linux.cc) make these calls through the table and nowhere
// else; each entry behaves as the system call of its name (-1 or nullptr
// with errno set).
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

namespace dos::linux_calls {

struct Calls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  // Reading a directory's listing: opendir, readdir, closedir.
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // fcntl(fd, F_OFD_SETLK, lock): taking or releasing a lock.
  int (*set_lock)(int fd, struct flock* lock);
  // A real pause, between the tries of an open that met a stale name.
  void (*pause_ms)(uint64_t ms);
  // The syncs of a file's data (dos::sync) and of a directory (dos::sync_dir).
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  // flock(fd, operation): the machine lock (machine_lock.h) taken or let go.
  int (*flock)(int fd, int operation);
  // rename(from, to): an index swap's rename over the index, which an SMB
  // server may refuse (dos_linux.cc: the doomed name).
  int (*rename)(const char* from, const char* to);
};

// The calls in force, the system's unless set() replaced them.
const Calls& calls();
// Installs calls and returns the ones in force before.
Calls set(const Calls& calls);
// The system's own calls.
Calls kernel_calls();

}  // namespace dos::linux_calls
