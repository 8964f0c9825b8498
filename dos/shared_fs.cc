// Fresh reads and sent writes on shared files; the rules are in shared_fs.h.

#include "dos/shared_fs.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "dos/dos.h"

namespace dos::shared_fs {

namespace {

// File system magic numbers, as statfs reports them.
constexpr int64_t FUSE_MAGIC = 0x65735546;
constexpr int64_t NFS_MAGIC = 0x6969;
constexpr int64_t SMB_MAGIC = 0x517B;
constexpr int64_t CIFS_MAGIC = 0xFF534D42;
constexpr int64_t SMB2_MAGIC = 0xFE534D42;

const char* kind_of_magic(int64_t magic) {
  switch (magic) {
    case FUSE_MAGIC: return "FUSE";
    case NFS_MAGIC: return "NFS";
    case SMB_MAGIC:
    case CIFS_MAGIC:
    case SMB2_MAGIC: return "SMB";
    default: return "local";
  }
}

int drop_pages(int fd) { return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 ? 0 : -1; }

int data_sync(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// The length is asked in two steps, both needed. A client may answer a
// plain or even a forced stat from an attribute cache of its own (up to a
// second old on GlusterFS's FUSE client), and a read may not reach the
// server at all when the kernel thinks the file shorter. A sync always
// reaches it, costs nothing for a file with nothing to send, and its reply
// carries the file's attributes, which the client's cache takes in; the
// forced statx then brings them into the kernel's. Reversed, or with a
// 1-byte read in place of the sync, lengths stayed stale there.
int refresh_size(int fd) {
  if (data_sync(fd) != 0 && errno != EINVAL && errno != EROFS) return -1;
  struct statx sx;
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
}

Calls g_calls = {drop_pages, refresh_size, data_sync};

// What is known of each file descriptor.
constexpr uint8_t SHARED = 1;   // on a file system that is not local
constexpr uint8_t WRITTEN = 2;  // written since its last sync
constexpr uint8_t LOST = 4;     // a sync failed: a write may not have arrived
constexpr uint8_t STALE = 8;    // a lock was granted since its pages were dropped

std::vector<uint8_t> g_state;

uint8_t& state_of(int fd) {
  if (static_cast<size_t>(fd) >= g_state.size()) g_state.resize(static_cast<size_t>(fd) + 1, 0);
  return g_state[static_cast<size_t>(fd)];
}

bool is_shared(int fd) {
  const char* forced = dos::getenv("DOS_NETWORK");
  if (forced != nullptr && std::strcmp(forced, "1") == 0) return true;
  if (forced != nullptr && std::strcmp(forced, "0") == 0) return false;
  // A file whose file system cannot be told (a network client may call a
  // handle stale) is taken as shared: the care costs little, and is needed.
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;
  return std::strcmp(kind_of_magic(static_cast<int64_t>(fs.f_type)), "local") != 0;
}

// Syncs fd when it was written; false when this or an earlier sync failed.
bool sync_written(int fd) {
  uint8_t& s = state_of(fd);
  if ((s & WRITTEN) != 0) {
    if (g_calls.data_sync(fd) == 0) {
      s = static_cast<uint8_t>(s & ~WRITTEN);
    } else {
      s = static_cast<uint8_t>((s & ~WRITTEN) | LOST);
    }
  }
  return (s & LOST) == 0;
}

}  // namespace

Calls set_calls(const Calls& calls) {
  Calls previous = g_calls;
  g_calls = calls;
  return previous;
}

const char* kind_of(const char* host_path) {
  struct statfs fs;
  if (::statfs(host_path, &fs) != 0) return nullptr;
  return kind_of_magic(static_cast<int64_t>(fs.f_type));
}

bool listed_as(const char* host_path, int fd) {
  if ((state_of(fd) & SHARED) == 0) return true;
  struct stat open_file;
  if (::fstat(fd, &open_file) != 0) return false;
  const char* slash = std::strrchr(host_path, '/');
  const char* name = slash == nullptr ? host_path : slash + 1;
  std::string dir = slash == nullptr   ? std::string(".")
                    : slash == host_path ? std::string("/")
                                         : std::string(host_path, static_cast<size_t>(slash - host_path));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool listed = false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(name, e->d_name) == 0) {
      // A symbolic link is listed as itself, not as the file it leads to.
      struct stat entry;
      listed = e->d_ino == open_file.st_ino || e->d_type == DT_LNK ||
               (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(entry.st_mode));
      break;
    }
  }
  ::closedir(d);
  return listed;
}

// A new handle may meet pages and a length this machine kept from an
// earlier open of the file: it is made fresh before its first read too.
void opened(int fd) { state_of(fd) = is_shared(fd) ? SHARED | STALE : 0; }

void wrote(int fd) {
  uint8_t& s = state_of(fd);
  if ((s & SHARED) != 0) s = static_cast<uint8_t>(s | WRITTEN);
}

void synced(int fd) {
  uint8_t& s = state_of(fd);
  s = static_cast<uint8_t>(s & ~WRITTEN);
}

int closing(int fd) {
  bool sent = (state_of(fd) & SHARED) == 0 || sync_written(fd);
  state_of(fd) = 0;
  if (sent) return 0;
  set_error(ERR_IO);
  return -1;
}

void locked() {
  for (uint8_t& s : g_state) {
    if ((s & SHARED) != 0) s = static_cast<uint8_t>(s | STALE);
  }
}

// A failed drop or refresh is let pass: the read that follows reads what it
// can, as it would without this unit. The refresh syncs, and a sync reports
// a lost write only once, so what this handle wrote is synced first, where
// a failure is kept.
void reading(int fd) {
  uint8_t& s = state_of(fd);
  if ((s & STALE) == 0) return;
  s = static_cast<uint8_t>(s & ~STALE);
  sync_written(fd);
  g_calls.drop_pages(fd);
  g_calls.refresh_size(fd);
}

int unlocking() {
  bool sent = true;
  for (size_t fd = 0; fd < g_state.size(); ++fd) {
    if ((g_state[fd] & SHARED) != 0 && !sync_written(static_cast<int>(fd))) sent = false;
  }
  if (sent) return 0;
  set_error(ERR_IO);
  return -1;
}

}  // namespace dos::shared_fs
