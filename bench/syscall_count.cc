// The counting wrappers of syscall_count.h. No system header that declares
// these functions is included here: each is defined with the C library's
// own signature, and the real one is found once by name behind it.

#include "bench/syscall_count.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// Running total and per-class table, both changed only in counted(), which each wrapper below goes
// through; so g_calls equals the sum of the calls fields of g_costs. Nothing sets them back to
// zero: a benchmark that wants the cost of one stretch reads them before and after and subtracts.
uint64_t g_calls = 0;
ClassCost g_costs[CALL_CLASSES];
bool g_timed = false;

// Counts one call of class c around call(); times it when timing is on.
template <typename Call>
auto counted(CallClass c, Call call) {
  // Counted before the call is forwarded, so a call that fails counts like one that succeeds.
  ++g_calls;
  ClassCost& cost = g_costs[static_cast<int>(c)];
  ++cost.calls;
  // Both returns must deduce the same type, and the timed path has to hold the result in r, so
  // call must return a value. That is why a caller with nothing to forward passes a lambda
  // returning 0.
  if (!g_timed) return call();
  auto start = std::chrono::steady_clock::now();
  auto r = call();
  // Elapsed time, not processor time: a wait for the disk or for a lock is included. Since calls
  // grows with timing off too, ns / calls is a mean only if timing was on for all of them.
  cost.ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The C library's function of this name, looked up on first use.
template <typename Fn>
Fn real(const char* name, Fn& cache) {
  if (cache == nullptr) {
    // RTLD_NEXT searches the objects after this one. A default lookup could find the wrapper
    // itself, which would then call itself without end. Because the lookup waits for the first
    // call, a name the C library lacks stops the program only when something calls it.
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
  // The command numbers are written out because the header that names them is not included. A
  // pointer command left out here would have its address read as an int, which loses the upper
  // half where pointers have 64 bits.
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

const char* class_name(CallClass c) {
  // Indexed by the enum's value, so the order must follow CallClass: PageCache is 8 and names[8]
  // is "page cache". A class added without its text here leaves a null pointer at the end. Count_
  // is not a valid argument.
  static const char* const names[CALL_CLASSES] = {"open",  "close", "read",       "write",   "seek",  "stat",
                                                  "lock",  "sync",  "page cache", "listing", "names", "other"};
  return names[static_cast<int>(c)];
}

// Points at the live table of CALL_CLASSES entries, not a snapshot; copy it to keep earlier
// figures.
const ClassCost* call_costs() { return g_costs; }
// Switching timing off keeps the times gathered so far.
void time_calls(bool on) { g_timed = on; }

}  // namespace bench

using bench::CallClass;
using bench::counted;
using bench::real;

// Defines a counted wrapper `ret name(params)` of class cls forwarding `args`.
#define COUNTED(cls, ret, name, params, args)               \
  extern "C" ret name params {                              \
    static ret(*fn) params = nullptr;                       \
    auto f = real(#name, fn);                               \
    return counted(CallClass::cls, [&] { return f args; }); \
  }

// Pointers to system structures are passed as void*, as their headers are left out; only the
// address is forwarded. The plain and the 64 names are both wrapped, since a caller is bound to
// one or the other depending on how it was built.
COUNTED(Read, ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
COUNTED(Write, ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
COUNTED(Read, ssize_t, pread, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(Read, ssize_t, pread64, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(Write, ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(Write, ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
COUNTED(Seek, off_t, lseek, (int fd, off_t at, int whence), (fd, at, whence))
COUNTED(Seek, off_t, lseek64, (int fd, off_t at, int whence), (fd, at, whence))
COUNTED(Stat, int, fstat, (int fd, void* st), (fd, st))
COUNTED(Stat, int, fstat64, (int fd, void* st), (fd, st))
COUNTED(Stat, int, stat, (const char* path, void* st), (path, st))
COUNTED(Stat, int, stat64, (const char* path, void* st), (path, st))
COUNTED(Stat, int, lstat, (const char* path, void* st), (path, st))
COUNTED(Stat, int, lstat64, (const char* path, void* st), (path, st))
COUNTED(Stat, int, fstatat, (int dir, const char* path, void* st, int flags), (dir, path, st, flags))
COUNTED(Stat, int, fstatat64, (int dir, const char* path, void* st, int flags), (dir, path, st, flags))
COUNTED(Close, int, close, (int fd), (fd))
COUNTED(Sync, int, fsync, (int fd), (fd))
COUNTED(Sync, int, fdatasync, (int fd), (fd))
COUNTED(Other, int, ftruncate, (int fd, off_t n), (fd, n))
COUNTED(Other, int, ftruncate64, (int fd, off_t n), (fd, n))
COUNTED(Other, void*, mmap, (void* at, size_t n, int prot, int flags, int fd, off_t off), (at, n, prot, flags, fd, off))
COUNTED(Other, void*, mmap64, (void* at, size_t n, int prot, int flags, int fd, off_t off), (at, n, prot, flags, fd, off))
COUNTED(Other, int, munmap, (void* at, size_t n), (at, n))
COUNTED(Sync, int, msync, (void* at, size_t n, int flags), (at, n, flags))
COUNTED(PageCache, int, posix_fadvise, (int fd, off_t at, off_t n, int advice), (fd, at, n, advice))
COUNTED(PageCache, int, posix_fadvise64, (int fd, off_t at, off_t n, int advice), (fd, at, n, advice))
COUNTED(Other, int, posix_fallocate, (int fd, off_t at, off_t n), (fd, at, n))
COUNTED(Other, int, posix_fallocate64, (int fd, off_t at, off_t n), (fd, at, n))
COUNTED(Lock, int, flock, (int fd, int op), (fd, op))
COUNTED(Names, int, unlink, (const char* path), (path))
COUNTED(Names, int, rename, (const char* from, const char* to), (from, to))
COUNTED(Names, int, renameat2, (int fd1, const char* from, int fd2, const char* to, unsigned flags),
        (fd1, from, fd2, to, flags))
COUNTED(Names, int, mkdir, (const char* path, mode_t mode), (path, mode))
COUNTED(Stat, int, access, (const char* path, int mode), (path, mode))
COUNTED(Listing, int, closedir, (void* dir), (dir))
COUNTED(Listing, void*, opendir, (const char* path), (path))
COUNTED(Stat, int, statx, (int dir, const char* path, int flags, unsigned mask, void* st), (dir, path, flags, mask, st))
COUNTED(Stat, int, statfs, (const char* path, void* st), (path, st))
COUNTED(Stat, int, fstatfs, (int fd, void* st), (fd, st))
COUNTED(Names, int, link, (const char* from, const char* to), (from, to))
COUNTED(Listing, ssize_t, getdents64, (int fd, void* buf, size_t n), (fd, buf, n))

// A directory is read in large pieces: count the first and the last.
extern "C" void* readdir(void* dir) {
  static void* (*fn)(void*) = nullptr;
  // The directory whose reading is under way, or null.
  static void* current = nullptr;
  auto f = real("readdir", fn);
  void* entry;
  // With three entries, readdir is called four times: the first is counted here, the next two are
  // not, and the fourth, returning null, is counted below, so two in all. An empty directory
  // counts once. Switching between two directories counts as a new start at each switch.
  if (dir != current) {
    entry = counted(CallClass::Listing, [&] { return f(dir); });
  } else {
    entry = f(dir);
    // Adds the end to the count without reading again; f has already run, so its time is not in
    // ns.
    if (entry == nullptr) counted(CallClass::Listing, [] { return 0; });
  }
  // Cleared at the end, so that a later listing whose stream has the same address counts its first
  // read again.
  current = entry == nullptr ? nullptr : dir;
  return entry;
}

// The variadic ones.
extern "C" int open(const char* path, int flags, ...) {
  // The type keeps its "..." so that the call follows the calling convention of a variadic
  // function.
  static int (*fn)(const char*, int, ...) = nullptr;
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  auto f = real("open", fn);
  return counted(CallClass::Open, [&] { return f(path, flags, mode); });
}

extern "C" int open64(const char* path, int flags, ...) {
  static int (*fn)(const char*, int, ...) = nullptr;
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  auto f = real("open64", fn);
  return counted(CallClass::Open, [&] { return f(path, flags, mode); });
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static int (*fn)(int, const char*, int, ...) = nullptr;
  va_list ap;
  va_start(ap, flags);
  unsigned mode = va_arg(ap, unsigned);
  va_end(ap);
  auto f = real("openat", fn);
  return counted(CallClass::Open, [&] { return f(dir, path, flags, mode); });
}

namespace {

// Takes one argument from ap, which the caller has started and must end; after this returns, the
// caller may do nothing else with ap.
template <typename Fn>
int forward_fcntl(Fn fn, int fd, int cmd, va_list ap) {
  // The argument's kind also picks the class: pointer commands count as Lock, the rest as Other.
  if (bench::pointer_argument(cmd)) {
    void* arg = va_arg(ap, void*);
    return counted(CallClass::Lock, [&] { return fn(fd, cmd, arg); });
  }
  int arg = va_arg(ap, int);
  return counted(CallClass::Other, [&] { return fn(fd, cmd, arg); });
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  static int (*fn)(int, int, ...) = nullptr;
  va_list ap;
  va_start(ap, cmd);
  // The result is held so that va_end runs before the return.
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
