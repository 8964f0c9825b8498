// Fresh reads and sent writes on shared files; the rules are in shared_fs.h.
// This is the bookkeeping, the same on every system; the system's calls are
// in its file (shared_fs_linux.cc).

#include "dos/shared_fs.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "dos/dos.h"

namespace dos::shared_fs {

namespace {

Calls& calls() {
  static Calls in_force = system_calls();
  return in_force;
}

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
  return on_network(fd);
}

// Syncs fd when it was written; false when this or an earlier sync failed.
bool sync_written(int fd) {
  uint8_t& s = state_of(fd);
  if ((s & WRITTEN) != 0) {
    if (calls().data_sync(fd) == 0) {
      s = static_cast<uint8_t>(s & ~WRITTEN);
    } else {
      s = static_cast<uint8_t>((s & ~WRITTEN) | LOST);
    }
  }
  return (s & LOST) == 0;
}

}  // namespace

Calls set_calls(const Calls& replacement) {
  Calls previous = calls();
  calls() = replacement;
  return previous;
}

bool listed_as(const char* host_path, int fd) {
  return (state_of(fd) & SHARED) == 0 || listed_in_directory(host_path, fd);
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
  calls().drop_pages(fd);
  calls().refresh_size(fd);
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
