// Fresh reads and sent writes on shared files; the rules are in shared_fs.h.
// This is the bookkeeping, the same on every system; the system's calls are
// in its file (shared_fs_linux.cc).

#include "dos/shared_fs.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dos/dos.h"

namespace dos::shared_fs {

namespace {

Calls& calls() {
  static Calls in_force = system_calls();
  return in_force;
}

// What is known of each file descriptor.
constexpr uint16_t SHARED = 1;    // on a file system that is not local
constexpr uint16_t WRITTEN = 2;   // written since its last sync
constexpr uint16_t LOST = 4;      // a sync failed: a write may not have arrived
constexpr uint16_t STALE = 8;     // a lock was granted (or it was opened) since its pages were last dropped
constexpr uint16_t UNSIZED = 16;  // ... since its length was last asked of the server
constexpr uint16_t READS_REACH = 32;  // a read after a drop reaches the server: it needs no length asked
constexpr uint16_t NAMED = 64;    // its name leads where the server says: no listing is needed
constexpr uint16_t HANDLES = 128;  // its client may give an open another open's server handle
// A listing read since its last point of freshness (READS_REACH files) gave
// its name to it, and it was not written since: its length is the one that
// listing brought.
constexpr uint16_t LISTED = 256;

// The points of freshness so far (opens of shared files and granted locks):
// a file's last one, and when a listing was read, tell which came first.
uint64_t g_points = 0;

struct File {
  uint16_t state = 0;
  int locks = 0;     // locks granted through it and not released
  uint64_t point = 0;  // g_points at its open or at the last lock since
  uint64_t ino = 0;
  std::string dir;   // host path of its directory, and its name there, as opened
  std::string name;
};
std::vector<File> g_files;

File& file_of(int fd) {
  if (static_cast<size_t>(fd) >= g_files.size()) g_files.resize(static_cast<size_t>(fd) + 1);
  return g_files[static_cast<size_t>(fd)];
}

// A listing read in this operation, by its directory's host path: the
// entries read so far, and the rest still to read (none once at its end).
struct Snapshot {
  std::vector<Entry> entries;
  std::unique_ptr<void, void (*)(void*)> rest{nullptr, nullptr};
  int32_t read_at;     // dos::ticks()
  uint64_t after = 0;  // g_points when it was begun
};
// Two ticks of the dos clock: a listing lives 55 to 110 ms.
constexpr int32_t SNAPSHOT_LIFE = 2;
std::map<std::string, Snapshot> g_snapshots;

void split_path(const char* host_path, std::string& dir, std::string& name) {
  const char* slash = std::strrchr(host_path, '/');
  name = slash == nullptr ? host_path : slash + 1;
  dir = slash == nullptr ? std::string(".") : slash == host_path ? std::string("/")
                                                                 : std::string(host_path, static_cast<size_t>(slash - host_path));
}

// The listing's entry of name, read on as far as it; nullptr when the
// directory has none.
const Entry* entry_of(Snapshot& listing, const std::string& name) {
  for (const Entry& e : listing.entries) {
    if (e.name == name) return &e;
  }
  for (Entry next; listing.rest != nullptr;) {
    if (!calls().next_entry(listing.rest.get(), next)) {
      listing.rest.reset();
      break;
    }
    listing.entries.push_back(std::move(next));
    if (listing.entries.back().name == name) return &listing.entries.back();
  }
  return nullptr;
}

// The listing of dir for this operation, read now unless one is; nullptr
// when it cannot be read.
Snapshot* snapshot_of(const std::string& dir) {
  int32_t now = dos::ticks();
  auto it = g_snapshots.find(dir);
  if (it == g_snapshots.end() || now - it->second.read_at >= SNAPSHOT_LIFE) {
    g_snapshots.erase(dir);
    void* listing = calls().open_listing(dir);
    if (listing == nullptr) return nullptr;
    Snapshot fresh;
    fresh.rest = {listing, calls().close_listing};
    fresh.read_at = now;
    fresh.after = g_points;
    it = g_snapshots.emplace(dir, std::move(fresh)).first;
  }
  return &it->second;
}

namespace {

// Whether DOS_NETWORK, as read, holds setting ("0": every file local, "1":
// every file on a network).
bool network_set_to(const char* forced, const char* setting) {
  return forced != nullptr && std::strcmp(forced, setting) == 0;
}

}  // namespace

Sharing sharing(int fd, uint64_t dev) {
  const char* forced = dos::getenv("DOS_NETWORK");  // once: this is asked at every open
  if (network_set_to(forced, "0")) return Sharing::Local;
  Sharing told = calls().sharing_of(fd, dev);
  if (network_set_to(forced, "1") && told == Sharing::Local) return network_sharing();
  return told;
}

// Syncs fd when it was written; false when this or an earlier sync failed.
bool sync_written(int fd) {
  uint16_t& s = file_of(fd).state;
  if ((s & WRITTEN) != 0) {
    if (calls().data_sync(fd) == 0) {
      s = static_cast<uint16_t>(s & ~WRITTEN);
    } else {
      s = static_cast<uint16_t>((s & ~WRITTEN) | LOST);
    }
  }
  return (s & LOST) == 0;
}

}  // namespace

Calls set_calls(const Calls& replacement) {
  Calls previous = calls();
  calls() = replacement;
  g_snapshots.clear();
  return previous;
}

// A symbolic link is listed as itself, and taken as leading to the file.
// On GlusterFS's FUSE client a listing brings the attributes of the files
// it names from the server, and the kernel takes them in: one read after
// the file's point of freshness gives its length as fresh as a length asked
// then (measured: after another mount's append and such an open and
// listing, a plain fstat gave the new length 30 of 30 times, and 0 of 30
// without the listing; an index renamed in after this machine had seen it
// half written, 30 of 30).
bool listed_as(const char* host_path, int fd) {
  File& f = file_of(fd);
  if ((f.state & SHARED) == 0 || (f.state & NAMED) != 0) return true;
  std::string dir, name;
  split_path(host_path, dir, name);
  Snapshot* listing = snapshot_of(dir);
  const Entry* e = listing == nullptr ? nullptr : entry_of(*listing, name);
  if (e == nullptr) return false;
  if (e->link) return true;
  if (e->ino != f.ino) return false;
  if ((f.state & (READS_REACH | WRITTEN)) == READS_REACH && listing->after >= f.point) f.state |= LISTED;
  return true;
}

// A new handle may meet pages and a length this machine kept from an
// earlier open of the file: it is made fresh before its first read too.
void opened(int fd, const char* host_path, uint64_t dev, uint64_t ino) {
  File& f = file_of(fd);
  f = File{};
  Sharing how = sharing(fd, dev);
  if (how == Sharing::Local) return;
  f.ino = ino;
  f.point = ++g_points;
  f.state = SHARED | STALE | UNSIZED;
  if (how == Sharing::NamesFollowServer) f.state |= NAMED;
  if (how == Sharing::ReadsReachServer) f.state |= READS_REACH;
  if (how == Sharing::HandlesShared) f.state |= HANDLES;
  split_path(host_path, f.dir, f.name);
}

bool shared(int fd) { return (file_of(fd).state & SHARED) != 0; }

bool handles_shared(int fd) { return (file_of(fd).state & HANDLES) != 0; }

bool handles_shared_at(const char* host_path) {
  return calls().handles_shared_at != nullptr && calls().handles_shared_at(host_path);
}

bool handles_shared_here() { return calls().handles_shared_here != nullptr && calls().handles_shared_here(); }

bool network_off() { return network_set_to(dos::getenv("DOS_NETWORK"), "0"); }

const char* kind_of(const char* host_path) { return calls().kind_at(host_path); }

std::string mount_options(const char* host_path) { return calls().options_at(host_path); }

bool name_check_waits(int fd) { return (file_of(fd).state & READS_REACH) != 0; }

bool reaches_own_file(int fd) {
  return !handles_shared(fd) || calls().other_server_file == nullptr || !calls().other_server_file(fd);
}

void wrote(int fd) {
  uint16_t& s = file_of(fd).state;
  if ((s & SHARED) != 0) s = static_cast<uint16_t>((s | WRITTEN) & ~LISTED);
}

void synced(int fd) {
  uint16_t& s = file_of(fd).state;
  s = static_cast<uint16_t>(s & ~WRITTEN);
}

// A close ends what this process does with the file in this operation: the
// next open of the directory's files reads it again.
int closing(int fd) {
  File& f = file_of(fd);
  bool sent = (f.state & SHARED) == 0 || sync_written(fd);
  if ((f.state & SHARED) != 0) g_snapshots.erase(f.dir);
  f = File{};
  if (sent) return 0;
  set_error(ERR_IO);
  return -1;
}

// An operation takes two locks in a row: the listing read between them,
// under the first, still stands after the second.
void locked(int fd) {
  bool first = true;
  for (const File& f : g_files) first = first && f.locks == 0;
  ++file_of(fd).locks;
  if (first) g_snapshots.clear();
  ++g_points;
  for (File& f : g_files) {
    if ((f.state & SHARED) == 0) continue;
    f.state = static_cast<uint16_t>((f.state | STALE | UNSIZED) & ~LISTED);
    f.point = g_points;
  }
}

void names_changed(const std::string& host_path) {
  std::string dir, name;
  split_path(host_path.c_str(), dir, name);
  g_snapshots.erase(dir);
}

// A failed drop or refresh is let pass: the read that follows reads what it
// can, as it would without this unit. The refresh syncs, and a sync reports
// a lost write only once, so what this handle wrote is synced first, where
// a failure is kept. Where a read after the drop reaches the server, the
// length waits until it is looked at, or a read comes back short.
void reading(int fd) {
  File& f = file_of(fd);
  if ((f.state & STALE) == 0) return;
  if ((f.state & READS_REACH) == 0) return sizing(fd);
  f.state = static_cast<uint16_t>(f.state & ~STALE);
  sync_written(fd);
  calls().drop_pages(fd);
}

void sizing(int fd) {
  File& f = file_of(fd);
  if ((f.state & (STALE | UNSIZED)) == 0) return;
  f.state = static_cast<uint16_t>(f.state & ~(STALE | UNSIZED));
  sync_written(fd);
  calls().drop_pages(fd);
  if ((f.state & LISTED) != 0) return;
  if ((f.state & READS_REACH) != 0 && calls().check_size(fd) == 0) return;
  calls().refresh_size(fd);
}

// The pages read up to the end this machine knew may end in bytes it
// filled in itself: they are dropped with the length's refresh.
bool came_short(int fd) {
  if ((file_of(fd).state & UNSIZED) == 0) return false;
  sizing(fd);
  return true;
}

int unlocking(int fd) {
  if (file_of(fd).locks > 0) --file_of(fd).locks;
  bool sent = true;
  for (size_t fd = 0; fd < g_files.size(); ++fd) {
    if ((g_files[fd].state & SHARED) != 0 && !sync_written(static_cast<int>(fd))) sent = false;
  }
  if (sent) return 0;
  set_error(ERR_IO);
  return -1;
}

}  // namespace dos::shared_fs
