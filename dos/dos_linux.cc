// The DOS services on Linux: the system calls under the common part
// (dos_common.h), which keeps the path rules, the handle table and the
// sharing rules.
//
// A Handle is the kernel's file descriptor, moved to 5 or above. Locks are
// open file description (OFD) locks: they belong to the open file, so two
// handles of one file in one process exclude each other as two DOS handles
// do, and closing one handle never drops a lock taken through another.
// SHARE also made locked bytes unreadable and unwritable through other
// handles; the kernel's locks are advisory, so read and write ask the kernel
// first whether another open file holds a lock over the range they touch
// (one question per transfer, none when this handle itself holds a lock
// over the whole range: then no other handle can hold one that excludes its
// transfer, at most another read-only handle's shared lock, and both only
// read).
//
// What a handle needs is learnt once, at its open, and kept in the common
// table by handle: its file position (every transfer is a pread or pwrite
// there, and a seek from the start or the current position costs no call),
// its access and append modes, the file's identity, and its DOS and host
// paths.

#include "dos/dos.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos_common.h"
#include "dos/linux_calls.h"
#include "dos/machine_lock.h"
#include "dos/shared_fs.h"

namespace dos {

using namespace internal;

namespace {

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
int fail_errno() { return fail_with(error_of(errno)); }

// A real pause, resumed after a signal.
void sleep_for(uint64_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int open_file_path(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int set_ofd_lock(int fd, struct flock* lock) { return ::fcntl(fd, F_OFD_SETLK, lock); }
int take_flock(int fd, int operation) { return ::flock(fd, operation); }

linux_calls::Calls& calls_in_force() {
  static linux_calls::Calls calls = linux_calls::kernel_calls();
  return calls;
}

const linux_calls::Calls& sys() { return calls_in_force(); }

// The error that stopped the write, or ERR_NONE when all was written.
int write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return error_of(errno);
    if (w == 0) return ERR_IO;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return ERR_NONE;
}

// Whether a descriptor of a process of this machine (this one included)
// leads to the file at host path, as /proc shows them (processes of other
// users are not shown to an ordinary user, and count as not having it).
bool open_on_this_machine(const std::string& host) {
  char real[PATH_MAX];
  if (::realpath(host.c_str(), real) == nullptr) return false;
  const size_t real_length = std::strlen(real);
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  while (const dirent* p = found ? nullptr : ::readdir(processes)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd/";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = found ? nullptr : ::readdir(d)) {
      char link[PATH_MAX];
      ssize_t n = ::readlink((fds + e->d_name).c_str(), link, sizeof link);
      found = n == static_cast<ssize_t>(real_length) && std::memcmp(link, real, real_length) == 0;
    }
    ::closedir(d);
  }
  ::closedir(processes);
  return found;
}

// Whether a rename over the file at host path on an SMB mount would be
// refused, a descriptor of this machine on it being open (machine_lock.h:
// the client would then delete the target). Asked under the machine lock
// held exclusive, so that no process of this machine opens or closes a file
// there between the look and the rename.
bool replace_would_be_refused(const std::string& target) {
  return host_entry_exists(target) && open_on_this_machine(target);
}

constexpr uint32_t DOOMED_NAME_PAUSE_MS = 100;
constexpr uint32_t DOOMED_NAME_WAIT_MS = 15000;

// A rename over a file on an SMB mount that the server refused all the same
// (a descriptor the look cannot see: a process of another user, or one
// ending without closing its files) has left the target, deleted by the
// client, only marked for deletion: the name vanishes with its last close,
// and until then cannot be replaced nor opened. Then the rename is asked
// for again at pauses, for up to 15 s, so that it takes the name as soon as
// it is free and no moment passes without the file. A target still there
// (refused for another reason) is left as it is at once.
int rename_once_the_name_is_free(const std::string& from, const std::string& to) {
  for (uint32_t waited = 0; !host_entry_exists(to) && waited < DOOMED_NAME_WAIT_MS; waited += DOOMED_NAME_PAUSE_MS) {
    sys().pause_ms(DOOMED_NAME_PAUSE_MS);
    if (sys().rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EACCES) return -1;
  }
  errno = EACCES;
  return -1;
}

// The machine lock held around an open and the server's answer for its
// handle: exclusive where this machine has an SMB mount, else not at all.
// The client answers a check of an open handle through the first handle of
// the name it finds, and gives a new open that same handle when the flags
// match: so the check speaks for the handle the open got only while no
// other open of the name on this machine comes between the two (one that
// did, with other flags, got a handle of its own to the new file, and the
// check then passed for an open that still reached the old one: seen 6 of 6
// times in a guest).
machine_lock::Hold::Mode gate_for_opens() {
  return shared_fs::handles_shared_here() ? machine_lock::Hold::Exclusive : machine_lock::Hold::None;
}

// Keeps descriptors 3 and 4 taken (by /dev/null) when they are free, so that
// the kernel gives every later open a handle of 5 or more at once, where it
// would otherwise be moved there by two more calls. A free standard stream
// (0 to 2) is never taken: the reservation stops there. Once per process.
void reserve_standard_handles() {
  static bool reserved = false;
  if (reserved) return;
  reserved = true;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (fd != 3 && fd != 4) {
      ::close(fd);
      return;
    }
  }
}

void learn_identity(OpenFile& f, const struct stat& st) {
  f.identity_known = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
}

class LinuxEnv final : public SystemEnv {
 public:
  // On a network file system a name may still lead, for a second or so, to
  // a file that another machine renamed away: the open fails (ESTALE: the
  // server has no such file any more, or it was to be emptied), or gives a
  // handle the server then calls stale, or the old file, which the
  // directory's listing no longer names. Reading the listing brings the
  // client's names up to date, mostly at once: the open is tried again at
  // once, then at pauses, until it gives the file the listing names. When
  // the wait is over the open fails: it never gives another file.
  // On SMB an open may be given the server handle of another open of the
  // name on this machine, which still reaches the renamed-away file for as
  // long as that one lives (shared_fs.h: reaches_own_file); the client
  // gives only an open of the same flags that handle, so the tries there
  // alternate their flags (O_NONBLOCK, which a file's reads and writes do
  // not heed).
  Handle open(const char* path, unsigned flags, unsigned perm) override {
    bool vary = false;    // the tries alternate their flags
    bool varied = false;  // this try had the other flags
    bool own = true;      // the server answers for the handle's own file
    Handle h = open_once(path, flags, perm, varied, own);
    for (uint32_t waited = 0; stale_open(h, flags, varied, own, vary); waited += STALE_NAME_PAUSE_MS) {
      if (h >= 0) close(h);
      if (waited >= STALE_NAME_WAIT_MS) return static_cast<Handle>(fail_with(ERR_IO));
      if (waited > 0 || h < 0) sys().pause_ms(STALE_NAME_PAUSE_MS);
      varied = vary && !varied;
      h = open_once(path, flags, perm, varied, own);
    }
    return h;
  }

  // Whether the open that gave h (or failed, errno telling) met a stale
  // name or another open's server handle; vary is set once it met a client
  // that shares server handles. With the other flags that client fails the
  // open (EINVAL) while the other open's handle lives. An open whose caller
  // checks the name after its locks (OPEN_NAME_LATER) leaves it to that
  // check where shared_fs says it may. own is the server's answer for the
  // handle, asked by the open under the machine lock.
  bool stale_open(Handle h, unsigned flags, bool varied, bool own, bool& vary) {
    if (h < 0) return errno == ESTALE || (varied && errno == EINVAL);
    OpenFile* f = known_file(h);
    if (f == nullptr || (flags & OPEN_CREATE) != 0) return false;
    if ((flags & OPEN_NAME_LATER) != 0 && shared_fs::name_check_waits(h)) return false;
    if (shared_fs::handles_shared(h)) vary = true;
    return !own || !shared_fs::listed_as(f->host_path.c_str(), h);
  }

  // One try of the open; own tells whether the handle reaches the file the
  // client gives it (shared_fs.h: reaches_own_file), asked before the
  // machine lock is let go.
  Handle open_once(const char* path, unsigned flags, unsigned perm, bool other_flags, bool& own) {
    own = true;
    int oflags = other_flags ? O_CLOEXEC | O_NONBLOCK : O_CLOEXEC;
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
    reserve_standard_handles();
    machine_lock::Hold gate(gate_for_opens());
    Resolved opened;
    Lookup how = (flags & OPEN_CREATE) ? Lookup::Looked_up : Lookup::Taken;
    int fd = on_host_path(path, how, [&](const Resolved& r) {
      opened = r;
      int got;
      do {
        got = sys().open(r.host.c_str(), oflags, static_cast<mode_t>(perm));
      } while (got < 0 && errno == EINTR);
      return got;
    });
    if (fd < 0) return static_cast<Handle>(-1);
    if ((flags & OPEN_CREATE) && opened.new_name) {
      forget_listing(parent_of(opened.host));
      shared_fs::names_changed(opened.host);
    }
    // The file's status gives its identity and its length, and tells a
    // directory opened for reading (the kernel refuses one opened for
    // writing itself).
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
    shared_fs::opened(fd, opened.host.c_str(), st.st_dev, st.st_ino);
    // (A new file is the caller's own; one to be emptied is asked about.)
    own = ((flags & OPEN_CREATE) != 0 && (flags & OPEN_TRUNC) == 0) || shared_fs::reaches_own_file(fd);
    // Emptying a file destroys every byte of it, so like a write it is
    // refused while another handle holds a lock anywhere in the file; and
    // not done to a file that a network client still gave the name to after
    // another machine renamed it away (a work file, since renamed in as the
    // index), nor through another open's server handle that reaches such a
    // file: that open fails as stale, and is tried again. A local file its
    // status found empty is left as it is, empty at that instant (its
    // truncation would only update the file system's journal).
    if (flags & OPEN_TRUNC) {
      int err = ERR_NONE;
      const bool empty = st.st_size == 0 && !shared_fs::shared(fd);
      if (!own || !shared_fs::listed_as(opened.host.c_str(), fd)) {
        errno = ESTALE;
        err = ERR_IO;
      } else if (locked_elsewhere(fd, 0, 0)) {
        err = last_error();
      } else if (!empty && ::ftruncate(fd, 0) != 0) {
        err = error_of(errno);
      }
      if (err != ERR_NONE) {
        int saved = errno;  // ESTALE tells open to try again
        shared_fs::closing(fd);
        ::close(fd);
        errno = saved;
        return static_cast<Handle>(fail_with(err));
      }
    }
    note_open(static_cast<Handle>(fd), flags, path, std::move(opened.host), st.st_dev, st.st_ino);
    if ((flags & OPEN_TRUNC) == 0 && !shared_fs::shared(fd)) open_length_at(fd) = {st.st_size, changes_};
    return static_cast<Handle>(fd);
  }

  int close(Handle h) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    const bool smb = shared_fs::handles_shared(h);
    forget_file(h);
    open_length_at(h) = OpenLength{};
    int sent = shared_fs::closing(h);
    machine_lock::Hold gate(smb ? machine_lock::Hold::Shared : machine_lock::Hold::None);
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(h) != 0 && errno != EINTR) return fail_errno();
    return sent;
  }

  // The length the open saw answers the first look at it, when this
  // process has changed nothing and been granted no lock since: the two are
  // one look at the file, as a read just after a lock is.
  int32_t file_length(Handle h) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    OpenLength seen = open_length_at(h);
    open_length_at(h) = OpenLength{};
    if (seen.length >= 0 && seen.changes == changes_ && seen.length <= INT32_MAX) {
      return static_cast<int32_t>(seen.length);
    }
    return SystemEnv::file_length(h);
  }

  int remove(const char* path) override {
    int r = on_host_path(path, Lookup::Taken, [](const Resolved& h) {
      int got = ::unlink(h.host.c_str());
      if (got == 0) {
        forget_listing(parent_of(h.host));
        shared_fs::names_changed(h.host);
      }
      return got;
    });
    return r == 0 ? 0 : -1;
  }

  // Like DOS, a rename never replaces an existing file.
  int rename(const char* from, const char* to) override { return on_host_paths(from, to, rename_noreplace); }

  bool file_exists(const char* path) override {
    struct stat st;
    return on_host_path(path, Lookup::Taken, [&](const Resolved& r) { return ::stat(r.host.c_str(), &st); }) == 0 &&
           S_ISREG(st.st_mode);
  }

  // By the effective user's rights, as an open judges them; an SMB mount's
  // rights are the client's guess.
  bool write_permitted(const char* path) override {
    std::string host;
    int r = on_host_path(path, Lookup::Taken, [&](const Resolved& p) {
      host = p.host;
      return ::faccessat(AT_FDCWD, p.host.c_str(), W_OK, AT_EACCESS);
    });
    if (r != 0) return false;
    const char* kind = shared_fs::kind_of(host.c_str());
    return kind != nullptr && std::strcmp(kind, "SMB") != 0;
  }

  // Each read of a file on GlusterFS's FUSE client waits for the server,
  // and the client and the brick answer many at once (measured: 100 areas'
  // census in 8 processes took a fraction of one process's time). Children
  // are forks here. DOS_NETWORK=0 (every file local) says no.
  bool reads_side_by_side(const char* path) override {
    std::string host;
    if (shared_fs::network_off() || !host_path(path, host)) return false;
    const char* kind = shared_fs::kind_of(host.c_str());
    return kind != nullptr && std::strcmp(kind, "FUSE") == 0;
  }

  // The handle's identity is learnt once; only the name is looked at,
  // through the host path kept with the handle when it is the name the
  // handle was opened by.
  int32_t named_length(Handle h, const char* path) override {
    OpenFile* f = open_file(h);
    if (f == nullptr) return -1;
    if (!f->identity_known) {
      struct stat st;
      if (::fstat(h, &st) != 0) return fail_errno();
      learn_identity(*f, st);
    }
    struct stat named;
    std::string named_host = f->host_path;
    int r = f->dos_path == path && !f->host_path.empty()
                ? ::stat(f->host_path.c_str(), &named)
                : on_host_path(path, Lookup::Taken, [&](const Resolved& n) {
                    named_host = n.host;
                    return ::stat(n.host.c_str(), &named);
                  });
    if (r != 0) return fail_errno();
    return length_if_same(h, *f, named_host, named.st_dev, named.st_ino, named.st_size);
  }

  int make_dir(const char* path) override {
    int r = on_host_path(path, Lookup::Looked_up, [](const Resolved& h) {
      int got = ::mkdir(h.host.c_str(), 0777);
      if (got == 0) {
        forget_listing(parent_of(h.host));
        shared_fs::names_changed(h.host);
      }
      return got;
    });
    return r == 0 ? 0 : -1;
  }

  int sync_dir(const char* path) override {
    std::string host;
    if (!host_path(path, host)) return -1;
    size_t slash = host.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    int r = sys().fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    // A directory that cannot be synced (some file systems refuse) has
    // nothing more to give: only a real I/O error is a failure.
    if (r != 0 && errno != EINVAL && errno != EROFS) return fail_errno();
    return 0;
  }

  int link(const char* from, const char* to) override {
    return on_host_paths(from, to, [](const std::string& source, const std::string& target) {
      int got = ::link(source.c_str(), target.c_str());
      if (got == 0) {
        forget_listing(parent_of(target));
        shared_fs::names_changed(target);
      }
      return got;
    });
  }

  // On an SMB mount the rename is asked for only while no descriptor of
  // this machine is open on the target, and none can be opened or closed
  // (machine_lock.h); without the machine lock it is refused.
  int replace(const char* from, const char* to) override {
    Resolved target;
    if (!resolve(to, Lookup::Looked_up, target)) return -1;
    const bool smb = shared_fs::handles_shared_at(target.host.c_str());
    machine_lock::Hold swap(smb ? machine_lock::Hold::Exclusive : machine_lock::Hold::None);
    if (smb && (!swap.held() || replace_would_be_refused(target.host))) return fail_with(ERR_ACCES);
    int r = on_host_path(from, Lookup::Taken, [&](const Resolved& source) {
      int got = sys().rename(source.host.c_str(), target.host.c_str());
      swap.release();
      if (got != 0 && errno == EACCES && smb) got = rename_once_the_name_is_free(source.host, target.host);
      if (got == 0) {
        forget_listing(parent_of(source.host));
        forget_listing(parent_of(target.host));
        shared_fs::names_changed(source.host);
        shared_fs::names_changed(target.host);
      }
      return got;
    });
    return r == 0 ? 0 : -1;
  }

  int set_length(Handle h, int32_t length) override {
    if (!valid_handle(h)) return fail_with(ERR_BADF);
    if (length < 0) return fail_with(ERR_INVAL);
    // Cutting destroys bytes, so it is refused like a write over them.
    const OpenFile* f = known_file(h);
    if (f != nullptr ? locked_by_others(h, *f, length, 0, false, locked_elsewhere) : locked_elsewhere(h, length, 0)) {
      return -1;
    }
    int r;
    do {
      r = ::ftruncate(h, length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail_errno();
    shared_fs::wrote(h);
    ++changes_;
    return 0;
  }

  void clear_screen() override {
    static const char clear[] = "\033[2J\033[H";
    if (::isatty(1)) write_all(1, clear, sizeof clear - 1);
  }
  bool console_is_terminal() override { return ::isatty(2) != 0; }

 private:
  // A rename that never replaces; both listings are forgotten once it is done.
  static int rename_noreplace(const std::string& from, const std::string& to) {
    int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: look first (a target that
      // appears in between would be replaced).
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
      }
      r = sys().rename(from.c_str(), to.c_str());
    }
    if (r == 0) {
      forget_listing(parent_of(from));
      forget_listing(parent_of(to));
      shared_fs::names_changed(from);
      shared_fs::names_changed(to);
    }
    return r;
  }

  // The length each handle's open saw (-1 once taken, or none), and the
  // count of changes and locks of this process then; by handle.
  struct OpenLength {
    int64_t length = -1;
    uint64_t changes = 0;
  };
  OpenLength& open_length_at(int h) {
    size_t i = static_cast<size_t>(h);
    if (i >= open_length_.size()) open_length_.resize(i + 1);
    return open_length_[i];
  }
  std::vector<OpenLength> open_length_;
};

}  // namespace

namespace linux_calls {

Calls kernel_calls() {
  return {open_file_path, ::pread,      ::pwrite,  ::opendir,    ::readdir, ::closedir,
          set_ofd_lock,   sleep_for,    ::fdatasync, ::fsync,   take_flock, ::rename};
}
const Calls& calls() { return calls_in_force(); }
Calls set(const Calls& calls) {
  Calls before = calls_in_force();
  calls_in_force() = calls;
  return before;
}

}  // namespace linux_calls

Env* system_env() {
  static LinuxEnv linux;
  return &linux;
}

namespace internal {

size_t host_root_length(const std::string& host) { return !host.empty() && host[0] == '/' ? 1 : 0; }

bool drive_root(char drive, std::string& base) {
  const char* dir = drive_mapping(drive);
  if (dir == nullptr) return no_such_path();
  base = dir;
  return true;
}

bool host_entry_exists(const std::string& host) {
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0;
}

bool read_listing(const std::string& dir, Listing& listing) {
  DIR* d = sys().opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  listing.clear();
  while (const dirent* e = sys().readdir(d)) add_to_listing(listing, e->d_name);
  sys().closedir(d);
  return true;
}

int call_error() { return errno; }
bool missing_name(int system_error) { return system_error == ENOENT || system_error == ENOTDIR; }
int fail_system(int system_error) { return fail_with(error_of(system_error)); }

bool locked_elsewhere(Handle h, int64_t start, int64_t length, bool only_writers) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = only_writers ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(h, F_OFD_GETLK, &fl) != 0) {
    fail_errno();
    return true;
  }
  if (fl.l_type == F_UNLCK) return false;
  fail_with(ERR_LOCKED);
  return true;
}

// The record of an open handle; a valid descriptor that was not opened here
// (inherited, say) is taken in with what the kernel says of it. nullptr,
// with ERR_BADF, for anything else.
OpenFile* open_file(Handle h) {
  if (h < FIRST_HANDLE) {
    fail_with(ERR_BADF);
    return nullptr;
  }
  if (OpenFile* known = known_file(h)) return known;
  int fl = ::fcntl(h, F_GETFL);
  off_t pos = fl < 0 ? -1 : ::lseek(h, 0, SEEK_CUR);
  struct stat st;
  if (pos < 0 || ::fstat(h, &st) != 0) {
    fail_errno();
    return nullptr;
  }
  OpenFile& f = take_slot(h);
  f.read_only = (fl & O_ACCMODE) == O_RDONLY;
  f.append = (fl & O_APPEND) != 0;
  f.position = pos;
  learn_identity(f, st);
  return &f;
}

// The kernel refuses a transfer the handle's mode does not allow (EBADF).
bool may_transfer(Handle /*h*/, bool /*writing*/) { return true; }

int32_t read_at(Handle h, void* buf, uint32_t count, int64_t offset) {
  ssize_t n;
  do {
    n = sys().pread(h, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno();
  return static_cast<int32_t>(n);
}

// An append handle's write goes to wherever the end is by then.
int32_t write_at(Handle h, const void* buf, uint32_t count, int64_t offset, bool append) {
  ssize_t n;
  do {
    n = append ? ::write(h, buf, count) : sys().pwrite(h, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno();
  return static_cast<int32_t>(n);
}

int sync_file(Handle h) {
  if (!valid_handle(h)) return fail_with(ERR_BADF);
  if (sys().fdatasync(h) != 0) return fail_errno();
  return 0;
}

int64_t size_of(Handle h) {
  shared_fs::sizing(h);
  struct stat st;
  if (::fstat(h, &st) != 0) return fail_errno();
  return st.st_size;
}

// One attempt, never waiting. A write lock needs a handle open for
// writing; a read-only handle takes a read lock instead, which still keeps
// every other handle from writing or reading the range (the transfer check
// asks about a write lock), though another read-only handle could share it.
int set_lock(Handle h, uint32_t offset, uint32_t length, bool take) {
  OpenFile* f = open_file(h);
  if (f == nullptr) return -1;
  if (length == 0) return fail_with(ERR_INVAL);  // the kernel reads 0 as "to the end, forever"
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = !take ? F_UNLCK : f->read_only ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (sys().set_lock(h, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return fail_with(ERR_LOCKED);
    return fail_errno();
  }
  note_lock(*f, offset, length, take);
  return 0;
}


void pause_for(uint64_t ms) { sleep_for(ms); }

int write_standard(bool console, const char* data, size_t n) { return write_all(console ? 2 : 1, data, n); }

bool local_tm(int64_t t, struct tm& tm) {
  time_t tt = static_cast<time_t>(t);
  return ::localtime_r(&tt, &tm) != nullptr;
}

}  // namespace internal

}  // namespace dos
