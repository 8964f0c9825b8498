// The Linux calls of the shared-file unit (shared_fs.h): the file system's
// kind, the page cache, the server's length, and the directory's listing.

#include "dos/shared_fs.h"
#include "dos/linux_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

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
int ask_size(int fd) {
  struct statx sx;
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
}

bool other_server_file(int fd) { return ask_size(fd) != 0 && errno == ESTALE; }

int refresh_size(int fd) {
  if (data_sync(fd) != 0 && errno != EINVAL && errno != EROFS) return -1;
  return ask_size(fd);
}

// The file systems of the mounts, by device number, from the kernel's
// table of this process's mounts: GlusterFS's FUSE client is told from
// other FUSE file systems by its type there.
struct Mounts {
  std::map<dev_t, std::string> types;
  bool read() {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return false;
    types.clear();
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, numbers;
      fields >> id >> parent >> numbers;
      size_t dash = line.find(" - ");
      size_t colon = numbers.find(':');
      if (dash == std::string::npos || colon == std::string::npos) continue;
      std::istringstream after(line.substr(dash + 3));
      std::string type;
      after >> type;
      unsigned major = static_cast<unsigned>(std::strtoul(numbers.c_str(), nullptr, 10));
      unsigned minor = static_cast<unsigned>(std::strtoul(numbers.c_str() + colon + 1, nullptr, 10));
      types[makedev(major, minor)] = type;
    }
    return true;
  }
};

// The type of the mount of a device as the table names it
// ("fuse.glusterfs"); nullptr when the table does not have it.
const char* type_of_device(dev_t dev) {
  static Mounts mounts;
  static bool read = false;
  auto it = mounts.types.find(dev);
  if (it == mounts.types.end()) {
    read = mounts.read();  // a mount made since the table was read
    it = mounts.types.find(dev);
  }
  return read && it != mounts.types.end() ? it->second.c_str() : nullptr;
}

// The kernel sends a read of a descriptor switched to O_DIRECT to the
// client whenever it starts below the length the kernel knows, and the
// client to the server: two bytes asked from the last known one come back
// as one when the server's file ends there, two when it goes on, none when
// it ends before. (FUSE's direct reads round a request's end up to whole
// requests, never down to the length the kernel knows: measured here, such
// a read after another mount's append gave every byte, 0 stale of 30.)
int check_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return -1;
  alignas(4096) static char probe[4096];
  ssize_t n;
  do {
    n = ::pread(fd, probe, 2, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  ::fcntl(fd, F_SETFL, flags);
  return n == 1 ? 0 : -1;
}

// Local, or network with the generic care, on SMB with each open checked
// (shared_fs.h: reaches_own_file). A file whose file system cannot
// be told (a network client may call a handle stale) is taken as shared:
// the care costs little, and is needed. GlusterFS's FUSE client sends a
// read of bytes not in the page cache to the server, and the bytes come
// back as the server has them, up to the end the kernel knows: after a page
// drop a read needs no length (measured on the test volume: after another
// mount's change, 0 of 30 reads stale in their bytes, and every read past
// the old end short).
// The answer is kept by volume: one volume is one file system.
Sharing sharing_of(int fd, uint64_t dev) {
  static std::map<uint64_t, Sharing> known;
  if (auto it = known.find(dev); it != known.end()) return it->second;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return Sharing::Network;
  const char* kind = kind_of_magic(static_cast<int64_t>(fs.f_type));
  const char* type = std::strcmp(kind, "FUSE") == 0 ? type_of_device(static_cast<dev_t>(dev)) : nullptr;
  Sharing sharing = std::strcmp(kind, "local") == 0 ? Sharing::Local
                    : std::strcmp(kind, "SMB") == 0 ? Sharing::HandlesShared
                    : type != nullptr && std::strcmp(type, "fuse.glusterfs") == 0 ? Sharing::ReadsReachServer
                                                                                   : Sharing::Network;
  return known[dev] = sharing;
}

// Read through the Linux calls' table (linux_calls.h), where tests make a
// network's stale names happen. The C library reads a directory in large
// pieces: a listing read only as far as a name is found asks the server
// once for a small directory, where reading it to its end asks once more
// only to be told that it ends.
void* open_listing(const std::string& dir) { return linux_calls::calls().opendir(dir.c_str()); }

bool next_entry(void* listing, Entry& entry) {
  DIR* d = static_cast<DIR*>(listing);
  const dirent* e = linux_calls::calls().readdir(d);
  if (e == nullptr) return false;
  entry = Entry{e->d_name, e->d_ino, e->d_type == DT_LNK};
  struct stat st;
  if (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    entry.link = S_ISLNK(st.st_mode);
  }
  return true;
}

void close_listing(void* listing) { linux_calls::calls().closedir(static_cast<DIR*>(listing)); }

// A statfs reaches the server of a network mount (about 0.4 ms on
// GlusterFS's FUSE client), a stat is answered from the client's
// attributes: the kind is kept by volume, as sharing_of keeps its answer.
const char* kind_at(const char* host_path) {
  static std::map<uint64_t, const char*> known;
  struct stat st;
  if (::stat(host_path, &st) != 0) return nullptr;
  if (auto it = known.find(st.st_dev); it != known.end()) return it->second;
  struct statfs fs;
  if (::statfs(host_path, &fs) != 0) return nullptr;
  return known[st.st_dev] = kind_of_magic(static_cast<int64_t>(fs.f_type));
}

std::string options_at(const char* host_path) {
  char real[PATH_MAX];
  if (::realpath(host_path, real) == nullptr) return "";
  const std::string path = real;
  std::ifstream table("/proc/self/mountinfo");
  std::string line, best_point, best_options;
  // A line: id parent major:minor root mount-point options [optional...] - type source super-options
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super_options;
    fields >> type >> source >> super_options;
    bool holds = path == point || point == "/" ||
                 (path.compare(0, point.size(), point) == 0 && path.size() > point.size() && path[point.size()] == '/');
    if (holds && point.size() >= best_point.size()) {
      best_point = point;
      best_options = options + "," + super_options;
    }
  }
  return best_options;
}

bool smb_mount_at(const char* host_path) {
  const char* kind = kind_at(host_path);
  return kind != nullptr && std::strcmp(kind, "SMB") == 0;
}

// The kernel's file-system types, as /proc/filesystems lists them; false
// when it cannot be read.
bool read_registered_types(std::string& text) {
  int fd = ::open("/proc/filesystems", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return n == 0;
}

// The kernel's SMB client registers, and is mounted as, "cifs" or "smb3".
bool smb_client_type(const std::string& type) { return type == "cifs" || type == "smb3"; }

// Where neither type is registered no SMB mount can be there, and the mount
// table (whose reading costs a process more than the rest of a short run's
// start) is not read.
bool smb_mounted() {
  static const bool here = [] {
    std::string registered;
    if (read_registered_types(registered) && !lists_smb_client(registered)) return false;
    Mounts mounts;
    if (!mounts.read()) return false;
    for (const auto& [dev, type] : mounts.types) {
      if (smb_client_type(type)) return true;
    }
    return false;
  }();
  return here;
}

}  // namespace

bool lists_smb_client(const std::string& filesystems) {
  // A line: "nodev" or nothing, a tab, the type.
  for (size_t at = 0; at < filesystems.size();) {
    size_t end = std::min(filesystems.find('\n', at), filesystems.size());
    std::string line = filesystems.substr(at, end - at);
    if (smb_client_type(line.substr(line.find_last_of(" \t") + 1))) return true;
    at = end + 1;
  }
  return false;
}

Calls system_calls() {
  return {drop_pages, refresh_size,  check_size, data_sync,         open_listing, next_entry,
          close_listing, sharing_of, other_server_file, smb_mount_at, smb_mounted, kind_at, options_at};
}

Sharing network_sharing() { return Sharing::Network; }

}  // namespace dos::shared_fs
