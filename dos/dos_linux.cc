// The DOS services on Linux: path mapping, files and handles, SHARE-style
// byte-range locks, the clock, the console and the Env in force.
//
// A Handle is the kernel's file descriptor, moved to 5 or above. Locks are
// open file description (OFD) locks: they belong to the open file, so two
// handles of one file in one process exclude each other as two DOS handles
// do, and closing one handle never drops a lock taken through another.
// SHARE also made locked bytes unreadable and unwritable through other
// handles; the kernel's locks are advisory, so read and write ask the kernel
// first whether another open file holds a lock over the range they touch.

#include "dos/dos.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dos {

namespace {

int g_last_error = ERR_NONE;
Env* g_env = nullptr;

// The lowest handle we give out; 0 to 4 are DOS's standard devices.
constexpr int FIRST_HANDLE = 5;

// The number of an errno, for last_error().
int error_of(int e) {
  switch (e) {
    case 0: return ERR_NONE;
    case ENOENT:
    case ENAMETOOLONG: return ERR_NOENT;
    case EBADF: return ERR_BADF;
    case ENOMEM: return ERR_NOMEM;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: return ERR_ACCES;
    case EEXIST:
    case ENOTEMPTY: return ERR_EXIST;
    case ENOTDIR: return ERR_NOTDIR;
    case EISDIR: return ERR_ISDIR;
    case EINVAL:
    case EOVERFLOW: return ERR_INVAL;
    case EMFILE:
    case ENFILE: return ERR_MFILE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERR_NOSPC;
    case ELOOP: return ERR_LOOP;
    default: return ERR_IO;
  }
}

// Records errno as the last error; returns -1 for the caller to pass on.
int fail_errno() {
  g_last_error = error_of(errno);
  return -1;
}

int fail_with(int err) {
  g_last_error = err;
  return -1;
}

bool no_such_path() {
  g_last_error = ERR_NOENT;
  return false;
}

bool valid_handle(Handle h) { return h >= FIRST_HANDLE; }

bool same_ascii_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Finds the entry of directory dir (host path, "" for the current directory)
// that matches name without regard to ASCII case. An exact match wins;
// among several other matches the smallest name is taken, so the choice
// does not depend on the directory's order.
bool find_entry(const std::string& dir, const std::string& name, std::string& found) {
  struct stat st;
  if (::lstat(join(dir, name).c_str(), &st) == 0) {
    found = name;
    return true;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    if (!same_ascii_nocase(e->d_name, name.c_str())) continue;
    if (!any || std::strcmp(e->d_name, found.c_str()) < 0) found = e->d_name;
    any = true;
  }
  ::closedir(d);
  return any;
}

// A real pause, resumed after a signal.
void sleep_for(uint64_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// True when the kernel reports a lock over [start, start + length) held
// through another open file (the handle's own locks never conflict); a
// length of 0 asks about everything from start on. Sets the error, and
// returns true also when the question cannot be asked.
bool locked_elsewhere(int fd, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    fail_errno();
    return true;
  }
  if (fl.l_type == F_UNLCK) return false;
  g_last_error = ERR_LOCKED;
  return true;
}

class LinuxEnv final : public Env {
 public:
  Handle open(const char* path, unsigned flags, unsigned perm) override {
    std::string host;
    if (!host_path(path, host)) return static_cast<Handle>(-1);
    int oflags = O_CLOEXEC;
    switch (flags & OPEN_ACCESS_MASK) {
      case OPEN_READ: oflags |= O_RDONLY; break;
      case OPEN_WRITE: oflags |= O_WRONLY; break;
      case OPEN_READWRITE: oflags |= O_RDWR; break;
      default: return static_cast<Handle>(fail_with(ERR_INVAL));
    }
    if (flags & OPEN_CREATE) oflags |= O_CREAT;
    if (flags & OPEN_EXCL) oflags |= O_EXCL;
    if (flags & OPEN_APPEND) oflags |= O_APPEND;
    if (flags & OPEN_NOFOLLOW) oflags |= O_NOFOLLOW;
    int fd;
    do {
      fd = ::open(host.c_str(), oflags, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return static_cast<Handle>(fail_errno());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = error_of(errno);
      ::close(fd);
      return static_cast<Handle>(fail_with(err));
    }
    if (S_ISDIR(st.st_mode)) {  // DOS opens no directory as a file
      ::close(fd);
      return static_cast<Handle>(fail_with(ERR_ISDIR));
    }
    if (fd < FIRST_HANDLE) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_HANDLE);
      int saved = errno;
      ::close(fd);
      errno = saved;
      if (moved < 0) return static_cast<Handle>(fail_errno());
      fd = moved;
    }
    if (fd > INT16_MAX) {
      ::close(fd);
      return static_cast<Handle>(fail_with(ERR_MFILE));
    }
    // Emptying a file destroys every byte of it, so like a write it is
    // refused while another handle holds a lock anywhere in the file.
    if (flags & OPEN_TRUNC) {
      if (locked_elsewhere(fd, 0, 0)) {
        int err = g_last_error;
        ::close(fd);
        return static_cast<Handle>(fail_with(err));
      }
      if (::ftruncate(fd, 0) != 0) {
        int err = error_of(errno);
        ::close(fd);
        return static_cast<Handle>(fail_with(err));
      }
    }
    return static_cast<Handle>(fd);
  }

  int close(Handle h) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(h) != 0 && errno != EINTR) return fail_errno();
    return 0;
  }

  int32_t read(Handle h, void* buf, uint32_t count) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    if (count > INT32_MAX) count = INT32_MAX;
    off_t pos = ::lseek(h, 0, SEEK_CUR);
    if (pos < 0) return fail_errno();
    // The check and the transfer are two calls: a lock taken elsewhere in
    // between is not seen by this transfer. Every party that locks does so
    // before it touches the range, so this only lets a transfer that was
    // already under way complete, as it would have under DOS.
    if (count > 0 && locked_elsewhere(h, pos, count)) return -1;
    ssize_t n;
    do {
      n = ::read(h, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno();
    return static_cast<int32_t>(n);
  }

  int32_t write(Handle h, const void* buf, uint32_t count) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    if (count > INT32_MAX) count = INT32_MAX;
    int fl = ::fcntl(h, F_GETFL);
    if (fl < 0) return fail_errno();
    off_t pos;
    if (fl & O_APPEND) {
      struct stat st;
      if (::fstat(h, &st) != 0) return fail_errno();
      pos = st.st_size;
    } else {
      pos = ::lseek(h, 0, SEEK_CUR);
      if (pos < 0) return fail_errno();
    }
    // Same window between check and transfer as in read.
    if (count > 0 && locked_elsewhere(h, pos, count)) return -1;
    const char* p = static_cast<const char*>(buf);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::write(h, p + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = error_of(errno);
        // A full disk is a short count, as DOS reports it, not a failure.
        if (err == ERR_NOSPC) {
          g_last_error = err;
          break;
        }
        if (done > 0) {
          g_last_error = err;
          break;
        }
        return fail_with(err);
      }
      done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
  }

  int32_t seek(Handle h, int32_t offset, int origin) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    int whence;
    switch (origin) {
      case SEEK_FROM_START: whence = SEEK_SET; break;
      case SEEK_FROM_CURRENT: whence = SEEK_CUR; break;
      case SEEK_FROM_END: whence = SEEK_END; break;
      default: return fail_with(ERR_INVAL);
    }
    off_t old = ::lseek(h, 0, SEEK_CUR);
    if (old < 0) return fail_errno();
    off_t pos = ::lseek(h, offset, whence);
    if (pos < 0) return fail_errno();
    if (pos > INT32_MAX) {  // beyond what a DOS position can say
      ::lseek(h, old, SEEK_SET);
      return fail_with(ERR_INVAL);
    }
    return static_cast<int32_t>(pos);
  }

  int32_t file_length(Handle h) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    struct stat st;
    if (::fstat(h, &st) != 0) return fail_errno();
    if (st.st_size > INT32_MAX) return fail_with(ERR_INVAL);
    return static_cast<int32_t>(st.st_size);
  }

  int remove(const char* path) override {
    std::string host;
    if (!host_path(path, host)) return -1;
    if (::unlink(host.c_str()) != 0) return fail_errno();
    return 0;
  }

  // Like DOS, a rename never replaces an existing file.
  int rename(const char* from, const char* to) override {
    std::string hfrom, hto;
    if (!host_path(from, hfrom) || !host_path(to, hto)) return -1;
    if (::renameat2(AT_FDCWD, hfrom.c_str(), AT_FDCWD, hto.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return fail_errno();
    // A file system without RENAME_NOREPLACE: look first (a target that
    // appears in between would be replaced).
    struct stat st;
    if (::lstat(hto.c_str(), &st) == 0) return fail_with(ERR_EXIST);
    if (::rename(hfrom.c_str(), hto.c_str()) != 0) return fail_errno();
    return 0;
  }

  bool file_exists(const char* path) override {
    std::string host;
    if (!host_path(path, host)) return false;
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool same_file(Handle h, const char* path) override {
    std::string host;
    if (!valid_handle(h) || !host_path(path, host)) return false;
    struct stat open_file, named;
    if (::fstat(h, &open_file) != 0 || ::stat(host.c_str(), &named) != 0) return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
  }

  int make_dir(const char* path) override {
    std::string host;
    if (!host_path(path, host)) return -1;
    if (::mkdir(host.c_str(), 0777) != 0) return fail_errno();
    return 0;
  }

  int sync(Handle h) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    if (::fdatasync(h) != 0) return fail_errno();
    return 0;
  }

  int sync_dir(const char* path) override {
    std::string host;
    if (!host_path(path, host)) return -1;
    size_t slash = host.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    int r = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    // A directory that cannot be synced (some file systems refuse) has
    // nothing more to give: only a real I/O error is a failure.
    if (r != 0 && errno != EINVAL && errno != EROFS) return fail_errno();
    return 0;
  }

  int link(const char* from, const char* to) override {
    std::string hfrom, hto;
    if (!host_path(from, hfrom) || !host_path(to, hto)) return -1;
    if (::link(hfrom.c_str(), hto.c_str()) != 0) return fail_errno();
    return 0;
  }

  int replace(const char* from, const char* to) override {
    std::string hfrom, hto;
    if (!host_path(from, hfrom) || !host_path(to, hto)) return -1;
    if (::rename(hfrom.c_str(), hto.c_str()) != 0) return fail_errno();
    return 0;
  }

  int set_length(Handle h, int32_t length) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    if (length < 0) return fail_with(ERR_INVAL);
    // Cutting destroys bytes, so it is refused like a write over them.
    if (locked_elsewhere(h, length, 0)) return -1;
    int r;
    do {
      r = ::ftruncate(h, length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail_errno();
    return 0;
  }

  int lock(Handle h, uint32_t offset, uint32_t length) override {
    return set_lock(h, offset, length, true);
  }
  int unlock(Handle h, uint32_t offset, uint32_t length) override {
    return set_lock(h, offset, length, false);
  }

  uint16_t version() override { return 0x070A; }
  const char* getenv(const char* name) override { return ::getenv(name); }
  int32_t time_now() override { return static_cast<int32_t>(::time(nullptr)); }

  int32_t ticks() override {
    static const auto start = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    return static_cast<int32_t>(static_cast<int64_t>(ms) * 182 / 10000);
  }

  void delay_ms(uint32_t ms) override {
    if (ms > 0) sleep_for(ms);
  }
  void sleep_s(uint32_t seconds) override {
    if (seconds > 0) sleep_for(static_cast<uint64_t>(seconds) * 1000);
  }

  void write_stdout(const char* data, size_t n) override { write_all(1, data, n); }
  void write_console(const char* data, size_t n) override { write_all(2, data, n); }
  void clear_screen() override {
    static const char clear[] = "\033[2J\033[H";
    if (::isatty(1)) write_all(1, clear, sizeof clear - 1);
  }
  bool console_is_terminal() override { return ::isatty(2) != 0; }

 private:
  // One attempt, never waiting. A write lock needs a handle open for
  // writing; a read-only handle takes a read lock instead, which still keeps
  // every other handle from writing or reading the range (the transfer check
  // asks about a write lock), though another read-only handle could share it.
  static int set_lock(Handle h, uint32_t offset, uint32_t length, bool take) {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    if (length == 0) return fail_with(ERR_INVAL);  // the kernel reads 0 as "to the end, forever"
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    if (take) {
      int acc = ::fcntl(h, F_GETFL);
      if (acc < 0) return fail_errno();
      fl.l_type = (acc & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    } else {
      fl.l_type = F_UNLCK;
    }
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    if (::fcntl(h, F_OFD_SETLK, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES) return fail_with(ERR_LOCKED);
      return fail_errno();
    }
    return 0;
  }
};

}  // namespace

int last_error() { return g_last_error; }
void set_error(int err) { g_last_error = err; }

const char* error_text(int err) {
  switch (err) {
    case ERR_NONE: return "No error";
    case ERR_NOENT: return "No such file or directory";
    case ERR_IO: return "I/O error";
    case ERR_BADF: return "Bad file number";
    case ERR_NOMEM: return "Not enough memory";
    case ERR_ACCES: return "Permission denied";
    case ERR_EXIST: return "File exists";
    case ERR_NOTDIR: return "Not a directory";
    case ERR_ISDIR: return "Is a directory";
    case ERR_INVAL: return "Invalid argument";
    case ERR_MFILE: return "Too many open files";
    case ERR_NOSPC: return "No space left on device";
    case ERR_LOCKED: return "Lock violation";
    case ERR_LOOP: return "Too many levels of symbolic links";
    default: return "Unknown error";
  }
}

Env* linux_env() {
  static LinuxEnv linux;
  return &linux;
}

Env* env() { return g_env != nullptr ? g_env : linux_env(); }

Env* set_env(Env* e) {
  Env* previous = env();
  g_env = e;
  return previous;
}

bool host_path(const char* dos_path, std::string& host) {
  if (dos_path == nullptr || *dos_path == '\0') return no_such_path();
  const char* p = dos_path;
  std::string base;  // the host directory the path starts from; "" = current
  bool rooted = false;
  char drive = 0;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    drive = static_cast<char>(p[0] & ~0x20);
    p += 2;
  }
  if (*p == '\\' || *p == '/') {
    rooted = true;
    if (drive == 0) drive = 'C';
  }
  if (drive != 0) {
    // A drive without a root ("C:GT") starts at the drive's root too: there
    // is no current directory per drive.
    rooted = true;
    char name[] = "DOS_DRIVE_X";
    name[sizeof name - 2] = drive;
    const char* dir = env()->getenv(name);
    if (dir == nullptr || *dir == '\0') return no_such_path();
    base = dir;
  }

  // Split into components, resolving "." and ".." as we go; ".." never
  // climbs above a drive's root.
  std::vector<std::string> parts;
  std::vector<std::string> names;
  std::string cur;
  for (const char* q = p;; ++q) {
    if (*q != '\\' && *q != '/' && *q != '\0') {
      cur += *q;
      continue;
    }
    if (!cur.empty() && cur != ".") {
      if (cur == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!rooted) {
          parts.push_back(cur);
        }
      } else {
        parts.push_back(cur);
      }
    }
    cur.clear();
    if (*q == '\0') break;
  }

  std::string path = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string found;
    if (parts[i] == "..") {
      found = parts[i];
    } else if (!find_entry(path, parts[i], found)) {
      if (i + 1 < parts.size()) return no_such_path();
      found = parts[i];  // a new file keeps the name as given
    }
    path = join(path, found);
  }
  // push_back, not = ".": GCC 12 sees a false overlap in the latter (-Wrestrict).
  if (path.empty()) path.push_back('.');
  host = path;
  return true;
}

namespace {

// Formats into a buffer and hands it to one of the Env's outputs whole.
void vprint_to(void (Env::*out)(const char*, size_t), const char* fmt, va_list ap) {
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  (env()->*out)(buf, n < static_cast<int>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

void print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_to(&Env::write_stdout, fmt, ap);
  va_end(ap);
}

void console_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_to(&Env::write_console, fmt, ap);
  va_end(ap);
}

LocalTime local_time(int32_t t) {
  time_t tt = t;
  struct tm tm;
  LocalTime lt{};
  if (::localtime_r(&tt, &tm) == nullptr) return lt;
  lt.sec = static_cast<int16_t>(tm.tm_sec);
  lt.min = static_cast<int16_t>(tm.tm_min);
  lt.hour = static_cast<int16_t>(tm.tm_hour);
  lt.mday = static_cast<int16_t>(tm.tm_mday);
  lt.mon = static_cast<int16_t>(tm.tm_mon);
  lt.year = static_cast<int16_t>(tm.tm_year);
  lt.wday = static_cast<int16_t>(tm.tm_wday);
  lt.yday = static_cast<int16_t>(tm.tm_yday);
  lt.isdst = static_cast<int16_t>(tm.tm_isdst);
  return lt;
}

}  // namespace dos
