// The in-memory disk of mem_env.h.

#include "tests/support/mem_env.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

// Plays a disk in memory with two views side by side: what programs see now (bytes and names_) and
// what is durable (synced and durable_). File calls make their changes through change_bytes() and
// change_names(), which alter the first view at once and append to pending_; sync() and sync_dir()
// carry the first view into the second and drop the entries this settles. cut() and cut_apart()
// replay chosen entries over the durable view in keeping(), leaving the live state alone. Handles
// refer to inodes, not names, so an open file outlives a rename or removal. Instances nest, and
// must go in reverse order of creation.
MemEnv::MemEnv() : dos::EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }

MemEnv::~MemEnv() { dos::set_env(previous_); }

void MemEnv::load(const Image& files) {
  inodes_.clear();
  names_.clear();
  pending_.clear();
  open_.clear();
  locks_.clear();
  for (const auto& [path, bytes] : files) {
    // An inode is an index into inodes_, taken before the push. Entries are not removed until the
    // next load(), so the indexes in handles, names and pending changes stay good.
    names_[key(path.c_str())] = static_cast<Inode>(inodes_.size());
    inodes_.push_back({bytes, bytes});
  }
  durable_ = names_;
}

MemEnv::Image MemEnv::files() const {
  Image image;
  for (const auto& [name, inode] : names_) image[name] = inodes_[inode].bytes;
  return image;
}

MemEnv::Image MemEnv::cut(size_t kept) const {
  size_t seen = 0;
  // Counts the changes offered, in order: with kept 2 of 5 pending, the first two pass and the
  // other three do not.
  return keeping([&](const Change&) { return seen++ < kept; });
}

size_t MemEnv::pending_of(const std::string& path) const {
  // Name changes carry inode -1 and so never match; a path that names no file now gives 0.
  std::optional<Inode> inode = named(key(path.c_str()));
  return inode ? static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(),
                                                   [&](const Change& c) { return c.inode == *inode; }))
               : 0;
}

MemEnv::Image MemEnv::cut_apart(const std::map<std::string, size_t>& kept, bool others) const {
  std::map<Inode, size_t> left;  // of each named file, the changes it still keeps
  for (const auto& [path, n] : kept) {
    // Resolved by the current names: a path that names no file now is skipped, and its changes
    // fall under `others`.
    if (std::optional<Inode> inode = named(key(path.c_str()))) left[*inode] = n;
  }
  return keeping([&](const Change& c) {
    // Name changes have no inode to look up, so `others` decides them, even for a file listed in
    // `kept`.
    auto it = c.inode >= 0 ? left.find(c.inode) : left.end();
    if (it == left.end()) return others;
    // A file with 2 to keep and four pending writes passes the first two, then stops here for the
    // rest.
    if (it->second == 0) return false;
    --it->second;
    return true;
  });
}

// The durable files with the pending changes `keeps` selects applied, in
// the order made.
MemEnv::Image MemEnv::keeping(const std::function<bool(const Change&)>& keeps) const {
  std::map<Inode, std::string> bytes;
  std::map<std::string, Inode> names = durable_;
  // Copies a file's synced bytes on first use. A file whose creation is kept but whose writes are
  // not therefore appears, empty if it was never synced.
  auto bytes_of = [&](Inode i) -> std::string& {
    auto it = bytes.find(i);
    return it != bytes.end() ? it->second : bytes.emplace(i, inodes_[i].synced).first->second;
  };
  for (const Change& change : pending_) {
    if (!keeps(change)) continue;
    if (change.inode >= 0) change.apply(bytes_of(change.inode));
    for (const auto& [name, inode] : change.names) {
      if (inode) {
        names[name] = *inode;
      } else {
        names.erase(name);
      }
    }
  }
  Image image;
  for (const auto& [name, inode] : names) image[name] = bytes_of(inode);
  return image;
}

// Upper case, '\' separators.
std::string MemEnv::key(const char* path) {
  std::string k = path;
  for (char& c : k) {
    if (c == '/') c = '\\';
    // Only the ASCII letters a to z change: "a/b.dat" becomes "A\B.DAT".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return k;
}

std::string MemEnv::dir_of(const std::string& key) {
  // The separator stays in the result: "A\B.DAT" gives "A\", "C:X" gives "C:", and a bare name
  // gives "". Expects the output of key(), as '/' is not looked for.
  size_t end = key.find_last_of("\\:");
  return end == std::string::npos ? "" : key.substr(0, end + 1);
}

MemEnv::Open* MemEnv::handle(dos::Handle h) {
  auto it = open_.find(h);
  if (it != open_.end()) return &it->second;
  dos::set_error(dos::ERR_BADF);
  return nullptr;
}

std::optional<MemEnv::Inode> MemEnv::named(const std::string& key) const {
  auto it = names_.find(key);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// A read-only handle's lock, or its reads, share with another read-only
// handle's; anything else of another handle that overlaps keeps it out.
bool MemEnv::locked_by_another(dos::Handle h, Inode inode, uint32_t offset, uint32_t length) const {
  // h must already be in open_, since at() throws otherwise; open() relies on this order.
  bool shared = (open_.at(h).flags & dos::OPEN_ACCESS_MASK) == dos::OPEN_READ;
  // Summed in 64 bits, as offset plus length can pass the 32-bit range. Ends are exclusive: a lock
  // on bytes 0 to 9 stops a read at 9 but not one at 10.
  uint64_t end = static_cast<uint64_t>(offset) + length;
  return std::any_of(locks_.begin(), locks_.end(), [&](const Range& r) {
    return r.handle != h && r.inode == inode && r.offset < end && offset < uint64_t{r.offset} + r.length &&
           !(shared && r.shared);
  });
}

void MemEnv::change_bytes(Inode inode, size_t length, size_t offset, std::string bytes) {
  pending_.push_back({inode, length, offset, std::move(bytes), "", {}});
  // The live file is changed by the same apply() that keeping() replays, so both views come out
  // alike. `length` is the file's whole new length, and any gap before the bytes is filled with
  // zeros.
  pending_.back().apply(inodes_[inode].bytes);
}

void MemEnv::change_names(const std::string& dir,
                          std::vector<std::pair<std::string, std::optional<Inode>>> names) {
  for (const auto& [name, inode] : names) {
    if (inode) {
      names_[name] = *inode;
    } else {
      names_.erase(name);
    }
  }
  // Moved only after the loop has used the names. Inode -1 marks this as a change of names.
  pending_.push_back({-1, 0, 0, "", dir, std::move(names)});
}

void MemEnv::changing() const {
  // Callers run this before touching any state, so a hook that calls cut() sees the disk as it was
  // before the call.
  if (before_change) before_change();
}

int MemEnv::fail(int err) {
  dos::set_error(err);
  return -1;
}

dos::Handle MemEnv::open(const char* path, unsigned flags, unsigned) {
  std::string k = key(path);
  std::optional<Inode> inode = named(k);
  bool create = (flags & dos::OPEN_CREATE) != 0;
  if (!inode && !create) return static_cast<dos::Handle>(fail(dos::ERR_NOENT));
  if (inode && create && (flags & dos::OPEN_EXCL) != 0) return static_cast<dos::Handle>(fail(dos::ERR_EXIST));
  dos::Handle h = 5;
  while (open_.count(h) != 0) ++h;
  if (!inode) {
    changing();
    inode = static_cast<Inode>(inodes_.size());
    // The new inode is empty in both views, so only its name is pending.
    inodes_.push_back({});
    change_names(dir_of(k), {{k, *inode}});
  }
  // Entered before the lock check, which looks the handle up; a refusal takes it out again.
  open_[h] = Open{*inode, flags};
  if ((flags & dos::OPEN_TRUNC) != 0 && !inodes_[*inode].bytes.empty()) {
    if (locked_by_another(h, *inode, 0, UINT32_MAX)) {
      open_.erase(h);
      return static_cast<dos::Handle>(fail(dos::ERR_LOCKED));
    }
    changing();
    change_bytes(*inode, 0);
  }
  return h;
}

int MemEnv::close(dos::Handle h) {
  if (handle(h) == nullptr) return -1;
  // Handle numbers are reused, so a lock left behind would pass to the next file opened under this
  // number.
  std::erase_if(locks_, [h](const Range& r) { return r.handle == h; });
  open_.erase(h);
  return 0;
}

int32_t MemEnv::read(dos::Handle h, void* buf, uint32_t count) {
  Open* o = handle(h);
  if (o == nullptr) return -1;
  if ((o->flags & dos::OPEN_ACCESS_MASK) == dos::OPEN_WRITE) return fail(dos::ERR_BADF);
  if (locked_by_another(h, o->inode, o->position, count)) return fail(dos::ERR_LOCKED);
  const std::string& bytes = inodes_[o->inode].bytes;
  // At or past the end this is 0, not an error, and the subtraction cannot wrap. At position 8 of
  // a 10-byte file, asking for 5 gives 2.
  uint32_t n = o->position >= bytes.size() ? 0 : std::min<uint32_t>(count, bytes.size() - o->position);
  if (n > 0) std::memcpy(buf, bytes.data() + o->position, n);
  o->position += n;
  return static_cast<int32_t>(n);
}

int32_t MemEnv::write(dos::Handle h, const void* buf, uint32_t count) {
  Open* o = handle(h);
  if (o == nullptr) return -1;
  if ((o->flags & dos::OPEN_ACCESS_MASK) == dos::OPEN_READ) return fail(dos::ERR_BADF);
  size_t length = inodes_[o->inode].bytes.size();
  // Done on each write, so an earlier seek has no effect on where an appending handle writes.
  if ((o->flags & dos::OPEN_APPEND) != 0) o->position = static_cast<uint32_t>(length);
  if (locked_by_another(h, o->inode, o->position, count)) return fail(dos::ERR_LOCKED);
  changing();
  // In a 10-byte file, 4 bytes written at 3 leave the length 10; written at 8 they make it 12.
  change_bytes(o->inode, std::max(length, o->position + size_t{count}), o->position,
               std::string(static_cast<const char*>(buf), count));
  o->position += count;
  return static_cast<int32_t>(count);
}

int32_t MemEnv::seek(dos::Handle h, int32_t offset, int origin) {
  Open* o = handle(h);
  if (o == nullptr) return -1;
  int64_t base = origin == dos::SEEK_FROM_START     ? 0
                 : origin == dos::SEEK_FROM_CURRENT ? int64_t{o->position}
                                                    : static_cast<int64_t>(inodes_[o->inode].bytes.size());
  // A position past the end is allowed; the file grows only when something is written there.
  if (origin < 0 || origin > 2 || base + offset < 0 || base + offset > INT32_MAX) return fail(dos::ERR_INVAL);
  o->position = static_cast<uint32_t>(base + offset);
  return static_cast<int32_t>(o->position);
}

int32_t MemEnv::file_length(dos::Handle h) {
  Open* o = handle(h);
  return o == nullptr ? -1 : static_cast<int32_t>(inodes_[o->inode].bytes.size());
}

int MemEnv::remove(const char* path) {
  std::string k = key(path);
  if (!named(k)) return fail(dos::ERR_NOENT);
  changing();
  // Only the name goes. The inode stays for open handles, for other links and for a cut that still
  // holds the name.
  change_names(dir_of(k), {{k, std::nullopt}});
  return 0;
}

int MemEnv::rename(const char* from, const char* to) {
  // Refused even when both paths name the same file, a case replace() would accept.
  if (file_exists(to)) return fail(dos::ERR_EXIST);
  return replace(from, to);
}

bool MemEnv::file_exists(const char* path) { return named(key(path)).has_value(); }

bool MemEnv::same_file(dos::Handle h, const char* path) {
  auto it = open_.find(h);
  // A missing name gives an empty optional, which equals no inode.
  return it != open_.end() && named(key(path)) == it->second.inode;
}

int32_t MemEnv::named_length(dos::Handle h, const char* path) {
  if (!same_file(h, path)) return fail(dos::ERR_NOENT);
  return file_length(h);
}

int MemEnv::make_dir(const char*) { return 0; }

int MemEnv::sync(dos::Handle h) {
  Open* o = handle(h);
  if (o == nullptr) return -1;
  changing();
  Inode inode = o->inode;
  // Works on the whole inode, so writes made through other handles become durable too. The file's
  // name may still be pending.
  inodes_[inode].synced = inodes_[inode].bytes;
  // If these stayed, a cut that replays only some of them would put older bytes and lengths over
  // the synced ones.
  std::erase_if(pending_, [inode](const Change& c) { return c.inode == inode; });
  return 0;
}

int MemEnv::sync_dir(const char* path) {
  changing();
  // Takes what precedes the last separator, so "A\" and "A\B.DAT" both mean "A\", while a bare "A"
  // means the directory "".
  std::string dir = dir_of(key(path));
  // Cleared before the copy below, so that names removed since the last sync vanish from the
  // durable view as well.
  std::erase_if(durable_, [&](const auto& entry) { return dir_of(entry.first) == dir; });
  for (const auto& [name, inode] : names_) {
    if (dir_of(name) == dir) durable_[name] = inode;
  }
  std::erase_if(pending_, [&](const Change& c) { return c.inode < 0 && c.dir == dir; });
  return 0;
}

int MemEnv::link(const char* from, const char* to) {
  std::optional<Inode> inode = named(key(from));
  if (!inode) return fail(dos::ERR_NOENT);
  if (file_exists(to)) return fail(dos::ERR_EXIST);
  changing();
  change_names(dir_of(key(to)), {{key(to), *inode}});
  return 0;
}

// Within one directory, as the engine renames; the change is one step.
int MemEnv::replace(const char* from, const char* to) {
  std::string f = key(from), t = key(to);
  std::optional<Inode> inode = named(f);
  if (!inode) return fail(dos::ERR_NOENT);
  if (f == t) return 0;
  changing();
  // Both names travel in one Change, so a cut shows the file under the old name or the new one,
  // never both or neither. A file that held the target name loses it in the same step.
  change_names(dir_of(t), {{f, std::nullopt}, {t, *inode}});
  return 0;
}

int MemEnv::set_length(dos::Handle h, int32_t length) {
  Open* o = handle(h);
  if (o == nullptr) return -1;
  if (length < 0) return fail(dos::ERR_INVAL);
  uint32_t now = static_cast<uint32_t>(inodes_[o->inode].bytes.size());
  // The change reaches from the shorter length on: cutting 100 to 40 checks locks from 40, growing
  // 100 to 160 checks from 100.
  uint32_t low = std::min<uint32_t>(static_cast<uint32_t>(length), now);
  if (locked_by_another(h, o->inode, low, UINT32_MAX - low)) return fail(dos::ERR_LOCKED);
  changing();
  change_bytes(o->inode, static_cast<size_t>(length));
  return 0;
}

int MemEnv::lock(dos::Handle h, uint32_t offset, uint32_t length) {
  Open* o = handle(h);
  if (o == nullptr) return -1;
  if (length == 0) return fail(dos::ERR_INVAL);
  // A handle's own locks do not count against it, so it may lock one range twice and must then
  // unlock it twice.
  if (locked_by_another(h, o->inode, offset, length)) return fail(dos::ERR_LOCKED);
  locks_.push_back({h, o->inode, offset, length, (o->flags & dos::OPEN_ACCESS_MASK) == dos::OPEN_READ});
  return 0;
}

int MemEnv::unlock(dos::Handle h, uint32_t offset, uint32_t length) {
  if (handle(h) == nullptr) return -1;
  // Offset and length must match a lock exactly: after locking 100 bytes at 0, unlocking 50 at 0
  // fails with ERR_INVAL.
  auto it = std::find_if(locks_.begin(), locks_.end(), [&](const Range& r) {
    return r.handle == h && r.offset == offset && r.length == length;
  });
  if (it == locks_.end()) return fail(dos::ERR_INVAL);
  locks_.erase(it);
  return 0;
}

}  // namespace testing_support
