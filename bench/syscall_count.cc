// The counting wrappers of syscall_count.h. No system header that declares
// these functions is included here: each is defined with the C library's
// own signature, and the real one is found once by name behind it.

#include "bench/syscall_count.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

uint64_t g_calls = 0;

// The C library's function of this name, looked up on first use.
template <typename Fn>
Fn real(const char* name, Fn& cache) {
  if (cache == nullptr) {
    cache = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    if (cache == nullptr) {
      std::fprintf(stderr, "syscall_count: no %s in the C library\n", name);
      std::abort();
    }
  }
  return cache;
}

// Commands of fcntl whose argument is a pointer; the others take an int.
bool pointer_argument(int cmd) {
  switch (cmd) {
    case 5: case 6: case 7:        // F_GETLK, F_SETLK, F_SETLKW
    case 36: case 37: case 38:     // F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW
    case 15: case 16:              // F_SETOWN_EX, F_GETOWN_EX
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t syscalls() { return g_calls; }

}  // namespace bench

using bench::g_calls;
using bench::real;

// Defines a counted wrapper `ret name(params)` forwarding `args`.
#define COUNTED(ret, name, params, args)               \
  extern "C" ret name params {                         \
    static ret(*fn) params = nullptr;                  \
    ++g_calls;                                         \
    return real(#name, fn) args;                       \
  }

COUNTED(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
COUNTED(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
COUNTED(ssize_t, pread, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(ssize_t, pread64, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(off_t, lseek, (int fd, off_t at, int whence), (fd, at, whence))
COUNTED(off_t, lseek64, (int fd, off_t at, int whence), (fd, at, whence))
COUNTED(int, fstat, (int fd, void* st), (fd, st))
COUNTED(int, fstat64, (int fd, void* st), (fd, st))
COUNTED(int, stat, (const char* path, void* st), (path, st))
COUNTED(int, stat64, (const char* path, void* st), (path, st))
COUNTED(int, lstat, (const char* path, void* st), (path, st))
COUNTED(int, lstat64, (const char* path, void* st), (path, st))
COUNTED(int, fstatat, (int dir, const char* path, void* st, int flags), (dir, path, st, flags))
COUNTED(int, fstatat64, (int dir, const char* path, void* st, int flags), (dir, path, st, flags))
COUNTED(int, close, (int fd), (fd))
COUNTED(int, fsync, (int fd), (fd))
COUNTED(int, fdatasync, (int fd), (fd))
COUNTED(int, ftruncate, (int fd, off_t n), (fd, n))
COUNTED(int, ftruncate64, (int fd, off_t n), (fd, n))
COUNTED(void*, mmap, (void* at, size_t n, int prot, int flags, int fd, off_t off), (at, n, prot, flags, fd, off))
COUNTED(void*, mmap64, (void* at, size_t n, int prot, int flags, int fd, off_t off), (at, n, prot, flags, fd, off))
COUNTED(int, munmap, (void* at, size_t n), (at, n))
COUNTED(int, msync, (void* at, size_t n, int flags), (at, n, flags))
COUNTED(int, posix_fadvise, (int fd, off_t at, off_t n, int advice), (fd, at, n, advice))
COUNTED(int, posix_fadvise64, (int fd, off_t at, off_t n, int advice), (fd, at, n, advice))
COUNTED(int, posix_fallocate, (int fd, off_t at, off_t n), (fd, at, n))
COUNTED(int, posix_fallocate64, (int fd, off_t at, off_t n), (fd, at, n))
COUNTED(int, flock, (int fd, int op), (fd, op))
COUNTED(int, unlink, (const char* path), (path))
COUNTED(int, rename, (const char* from, const char* to), (from, to))
COUNTED(int, renameat2, (int fd1, const char* from, int fd2, const char* to, unsigned flags),
        (fd1, from, fd2, to, flags))
COUNTED(int, mkdir, (const char* path, mode_t mode), (path, mode))
COUNTED(int, access, (const char* path, int mode), (path, mode))
COUNTED(int, closedir, (void* dir), (dir))
COUNTED(void*, opendir, (const char* path), (path))

// A directory is read in large pieces: count the first and the last.
extern "C" void* readdir(void* dir) {
  static void* (*fn)(void*) = nullptr;
  static void* current = nullptr;
  void* entry = real("readdir", fn)(dir);
  if (dir != current || entry == nullptr) ++g_calls;
  current = entry == nullptr ? nullptr : dir;
  return entry;
}

// The variadic ones.
extern "C" int open(const char* path, int flags, ...) {
  static int (*fn)(const char*, int, ...) = nullptr;
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  ++g_calls;
  return real("open", fn)(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static int (*fn)(const char*, int, ...) = nullptr;
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  ++g_calls;
  return real("open64", fn)(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static int (*fn)(int, const char*, int, ...) = nullptr;
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  ++g_calls;
  return real("openat", fn)(dir, path, flags, mode);
}

namespace {

template <typename Fn>
int forward_fcntl(Fn fn, int fd, int cmd, va_list ap) {
  ++g_calls;
  if (bench::pointer_argument(cmd)) return fn(fd, cmd, va_arg(ap, void*));
  return fn(fd, cmd, va_arg(ap, int));
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  static int (*fn)(int, int, ...) = nullptr;
  va_list ap;
  va_start(ap, cmd);
  int r = forward_fcntl(real("fcntl", fn), fd, cmd, ap);
  va_end(ap);
  return r;
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  static int (*fn)(int, int, ...) = nullptr;
  va_list ap;
  va_start(ap, cmd);
  int r = forward_fcntl(real("fcntl64", fn), fd, cmd, ap);
  va_end(ap);
  return r;
}
