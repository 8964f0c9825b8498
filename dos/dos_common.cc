// The DOS services' common part (dos_common.h): the last error, DOS paths
// and name matching, the handle table and its lock ranges, printing, and the
// Env in force.
//
// Directory listings of absolute host directories are kept for the run, so a
// path is resolved without a call once its directories were read; a listing
// is read again when a name is not in it, forgotten when this process changes
// the directory, and a call that finds a resolved path gone resolves it
// afresh.

#include "dos/dos_common.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "dos/shared_fs.h"

namespace dos {

namespace {

int g_last_error = ERR_NONE;
Env* g_env = nullptr;

}  // namespace

namespace internal {

int fail_with(int err) {
  g_last_error = err;
  return -1;
}

bool no_such_path() {
  g_last_error = ERR_NOENT;
  return false;
}

bool valid_handle(Handle h) { return h >= FIRST_HANDLE; }

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == HOST_SEPARATOR) return dir + name;
  return dir + HOST_SEPARATOR + name;
}

std::string parent_of(const std::string& host) {
  size_t slash = host.find_last_of(HOST_SEPARATORS);
  if (slash == std::string::npos) return "";
  size_t root = host_root_length(host);
  return slash < root ? host.substr(0, root) : host.substr(0, slash);
}

std::string upper_ascii(const std::string& s) {
  std::string u = s;
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

void add_to_listing(Listing& listing, const std::string& name) {
  std::vector<std::string>& names = listing[upper_ascii(name)];
  names.insert(std::upper_bound(names.begin(), names.end(), name), name);
}

namespace {

// The entry of listing that matches name without regard to ASCII case. An
// exact match wins; among several other matches the smallest name is taken,
// so the choice does not depend on the directory's order.
bool match_entry(const Listing& listing, const std::string& name, std::string& found) {
  auto it = listing.find(upper_ascii(name));
  if (it == listing.end()) return false;
  const std::vector<std::string>& names = it->second;
  found = std::binary_search(names.begin(), names.end(), name) ? name : names.front();
  return true;
}

// The listings of absolute host directories read in this run. A relative
// directory is not kept: its meaning changes with the current directory.
std::unordered_map<std::string, Listing> g_listings;

// Finds the entry of directory dir (host path, "" for the current directory)
// that matches name as match_entry does. Looked up in a directory without a
// kept listing, the name as given is asked about first, and the listing read
// only when it is not there. cached is set when the answer came from a
// listing kept from before this call.
bool find_entry(const std::string& dir, std::string_view name, Lookup how, std::string& found, bool& cached) {
  bool keep = host_root_length(dir) > 0;
  auto it = keep && !g_listings.empty() ? g_listings.find(dir) : g_listings.end();
  const std::string wanted(name);
  if (it != g_listings.end() && match_entry(it->second, wanted, found)) {
    cached = true;
    return true;
  }
  if (how == Lookup::Taken) {
    found = wanted;
    return true;
  }
  if (how == Lookup::Looked_up && it == g_listings.end() && host_entry_exists(join(dir, wanted))) {
    found = wanted;
    return true;
  }
  Listing listing;
  if (!read_listing(dir, listing)) {
    forget_listing(dir);
    return false;
  }
  bool any = match_entry(listing, wanted, found);
  if (keep) g_listings[dir] = std::move(listing);
  return any;
}

// join(path, name), in place.
void append_name(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/' && path.back() != HOST_SEPARATOR) path += HOST_SEPARATOR;
  path += name;
}

// The names of a DOS path after its drive, "." and ".." resolved; ".." never
// climbs above a drive's root. Views into the path.
std::vector<std::string_view> path_names(const char* p, bool rooted) {
  std::vector<std::string_view> parts;
  parts.reserve(16);
  const char* start = p;
  for (const char* q = p;; ++q) {
    if (*q != '\\' && *q != '/' && *q != '\0') continue;
    std::string_view name(start, static_cast<size_t>(q - start));
    if (name == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
    } else if (!name.empty() && name != ".") {
      parts.push_back(name);
    }
    if (*q == '\0') return parts;
    start = q + 1;
  }
}

}  // namespace

void forget_listing(const std::string& dir) { g_listings.erase(dir); }
void forget_listings() { g_listings.clear(); }

// The host path is built in one string, each name appended in place.
bool resolve(const char* dos_path, Lookup how, Resolved& r) {
  if (dos_path == nullptr || *dos_path == '\0') return no_such_path();
  const char* p = dos_path;
  std::string path;  // the host directory the path starts from; "" = current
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
    if (!drive_root(drive, path)) return false;
  }
  const std::vector<std::string_view> parts = path_names(p, rooted);
  path.reserve(path.size() + std::strlen(p) + 1);
  std::string found;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      append_name(path, parts[i]);
    } else if (find_entry(path, parts[i], how, found, r.cached)) {
      append_name(path, found);
    } else {
      if (i + 1 < parts.size()) return no_such_path();
      append_name(path, parts[i]);  // a new file keeps the name as given
      r.new_name = true;
    }
  }
  // push_back, not = ".": GCC 12 sees a false overlap in the latter (-Wrestrict).
  if (path.empty()) path.push_back('.');
  r.host = std::move(path);
  return true;
}

namespace {

std::vector<OpenFile> g_files;  // by handle

// Takes [start, end) out of the ranges held, as the system does on unlock.
void release_range(OpenFile& f, int64_t start, int64_t end) {
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (const auto& r : f.held) {
    if (r.second <= start || end <= r.first) {
      kept.push_back(r);
      continue;
    }
    if (r.first < start) kept.emplace_back(r.first, start);
    if (end < r.second) kept.emplace_back(end, r.second);
  }
  f.held = std::move(kept);
}

}  // namespace

OpenFile& take_slot(int h) {
  size_t i = static_cast<size_t>(h);
  if (i >= g_files.size()) g_files.resize(i + 1);
  g_files[i] = OpenFile{};
  g_files[i].in_use = true;
  return g_files[i];
}

void note_open(Handle h, unsigned flags, const char* dos_path, std::string host_path, uint64_t dev,
               uint64_t ino) {
  OpenFile& f = take_slot(h);
  f.read_only = (flags & OPEN_ACCESS_MASK) == OPEN_READ;
  f.append = (flags & OPEN_APPEND) != 0;
  f.identity_known = true;
  f.dev = dev;
  f.ino = ino;
  f.dos_path = dos_path;
  f.host_path = std::move(host_path);
  if (flags & OPEN_TRUNC) shared_fs::wrote(h);
}

OpenFile* known_file(Handle h) {
  size_t i = static_cast<size_t>(h);
  return h >= FIRST_HANDLE && i < g_files.size() && g_files[i].in_use ? &g_files[i] : nullptr;
}

void forget_file(Handle h) {
  if (static_cast<size_t>(h) < g_files.size()) g_files[static_cast<size_t>(h)] = OpenFile{};
}

void note_lock(OpenFile& f, uint32_t offset, uint32_t length, bool take) {
  int64_t end = static_cast<int64_t>(offset) + length;
  release_range(f, offset, end);
  if (take) f.held.emplace_back(offset, end);
}

// A read-only handle's read is refused only by a writer's lock: other
// readers' shared locks, and its own (which a network client may report as
// another's), let it read.
bool transfer_refused(Handle h, const OpenFile& f, int64_t start, uint32_t count) {
  if (count == 0) return false;
  return locked_by_others(h, f, start, count, f.read_only, locked_elsewhere);
}

bool locked_by_others(Handle h, const OpenFile& f, int64_t start, int64_t length, bool only_writers,
                      LockQuestion ask) {
  std::vector<std::pair<int64_t, int64_t>> held = f.held;
  std::sort(held.begin(), held.end());
  const bool to_the_end = length == 0;
  const int64_t end = start + length;
  int64_t at = start;  // the parts before at are asked about or held
  for (const auto& r : held) {
    if (!to_the_end && r.first >= end) break;
    if (r.second <= at) continue;
    if (r.first > at && ask(h, at, r.first - at, only_writers)) return true;
    at = std::max(at, r.second);
    if (!to_the_end && at >= end) return false;
  }
  return ask(h, at, to_the_end ? 0 : end - at, only_writers);
}

int32_t ticks_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<int32_t>(static_cast<int64_t>(ms) * 182 / 10000);
}

// The check and the transfer are two calls: a lock taken elsewhere in
// between is not seen by this transfer. Every party that locks does so
// before it touches the range, so this only lets a transfer that was
// already under way complete, as it would have under DOS.
int32_t SystemEnv::read(Handle h, void* buf, uint32_t count) { return read_checked(h, buf, count, true); }

int32_t SystemEnv::read_unlocked_range(Handle h, void* buf, uint32_t count) {
  return read_checked(h, buf, count, false);
}

int32_t SystemEnv::read_checked(Handle h, void* buf, uint32_t count, bool ask_locks) {
  OpenFile* f = open_file(h);
  if (f == nullptr || !may_transfer(h, false)) return -1;
  shared_fs::reading(h);
  if (count > INT32_MAX) count = INT32_MAX;
  if (ask_locks && transfer_refused(h, *f, f->position, count)) return -1;
  int32_t n = read_at(h, buf, count, f->position);
  // A shared file's end may be later than this machine knew.
  if (n >= 0 && static_cast<uint32_t>(n) < count && shared_fs::came_short(h)) {
    int32_t rest = read_at(h, static_cast<char*>(buf) + n, count - static_cast<uint32_t>(n), f->position + n);
    n = rest < 0 ? -1 : n + rest;
  }
  if (n < 0) return -1;
  f->position += n;
  return n;
}

int32_t SystemEnv::write(Handle h, const void* buf, uint32_t count) {
  OpenFile* f = open_file(h);
  if (f == nullptr || !may_transfer(h, true)) return -1;
  if (count > INT32_MAX) count = INT32_MAX;
  int64_t pos = f->position;
  if (f->append) {
    pos = size_of(h);
    if (pos < 0) return -1;
  }
  // Same window between check and transfer as in read.
  if (transfer_refused(h, *f, pos, count)) return -1;
  const char* p = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < count) {
    // An append handle's writes land at the end, wherever it is by then.
    int32_t n = write_at(h, p + done, count - done, pos + done, f->append);
    // A full disk is a short count, as DOS reports it, not a failure; nor
    // is a failure after some bytes went (the error is kept).
    if (n < 0 && last_error() != ERR_NOSPC && done == 0) return -1;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
    shared_fs::wrote(h);
    ++changes_;
  }
  f->position = pos + done;
  return static_cast<int32_t>(done);
}

int32_t SystemEnv::seek(Handle h, int32_t offset, int origin) {
  OpenFile* f = open_file(h);
  if (f == nullptr) return -1;
  int64_t from;
  switch (origin) {
    case SEEK_FROM_START: from = 0; break;
    case SEEK_FROM_CURRENT: from = f->position; break;
    case SEEK_FROM_END:
      from = size_of(h);
      if (from < 0) return -1;
      break;
    default: return fail_with(ERR_INVAL);
  }
  int64_t pos = from + offset;
  // Before the start, or beyond what a DOS position can say.
  if (pos < 0 || pos > INT32_MAX) return fail_with(ERR_INVAL);
  f->position = pos;
  return static_cast<int32_t>(pos);
}

int32_t SystemEnv::file_length(Handle h) {
  int64_t size = size_of(h);
  if (size < 0) return -1;
  if (size > INT32_MAX) return fail_with(ERR_INVAL);
  return static_cast<int32_t>(size);
}

bool SystemEnv::same_file(Handle h, const char* path) { return named_length(h, path) >= 0; }

int SystemEnv::sync(Handle h) {
  if (sync_file(h) != 0) return -1;
  shared_fs::synced(h);
  return 0;
}

// On shared files the locks are also where this machine's view meets
// the server's (shared_fs.h). A release goes ahead even when the sync
// before it failed, and then reports the failure.
int SystemEnv::lock(Handle h, uint32_t offset, uint32_t length) {
  if (set_lock(h, offset, length, true) != 0) return -1;
  shared_fs::locked(h);
  ++changes_;
  return 0;
}

int SystemEnv::unlock(Handle h, uint32_t offset, uint32_t length) {
  int sent = shared_fs::unlocking(h);
  if (set_lock(h, offset, length, false) != 0) return -1;
  return sent;
}

uint16_t SystemEnv::version() { return 0x070A; }
const char* SystemEnv::getenv(const char* name) { return std::getenv(name); }
int32_t SystemEnv::time_now() { return static_cast<int32_t>(std::time(nullptr)); }
int32_t SystemEnv::ticks() { return ticks_since_start(); }

void SystemEnv::delay_ms(uint32_t ms) {
  if (ms > 0) pause_for(ms);
}

void SystemEnv::sleep_s(uint32_t seconds) {
  if (seconds > 0) pause_for(static_cast<uint64_t>(seconds) * 1000);
}

void SystemEnv::write_stdout(const char* data, size_t n) {
  int err = write_standard(false, data, n);
  if (stdout_error_ == ERR_NONE) stdout_error_ = err;
}

int SystemEnv::stdout_error() { return stdout_error_; }
void SystemEnv::write_console(const char* data, size_t n) { write_standard(true, data, n); }

int32_t length_if_same(Handle h, const OpenFile& f, const std::string& named_host, uint64_t dev, uint64_t ino,
                       int64_t size) {
  if (dev != f.dev || ino != f.ino) return fail_with(ERR_NOENT);
  if (!shared_fs::listed_as(named_host.c_str(), h)) return fail_with(ERR_NOENT);
  if (size > INT32_MAX) return fail_with(ERR_INVAL);
  return static_cast<int32_t>(size);
}

const char* drive_mapping(char drive) {
  char name[] = "DOS_DRIVE_X";
  name[sizeof name - 2] = drive;
  const char* dir = env()->getenv(name);
  return dir == nullptr || *dir == '\0' ? nullptr : dir;
}

}  // namespace internal

LocalTime local_time(int32_t t) {
  struct tm tm;
  LocalTime lt{};
  if (!internal::local_tm(t, tm)) return lt;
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

Env* env() { return g_env != nullptr ? g_env : system_env(); }

Env* set_env(Env* e) {
  Env* previous = env();
  g_env = e;
  return previous;
}

bool host_path(const char* dos_path, std::string& host) {
  internal::Resolved r;
  if (!internal::resolve(dos_path, internal::Lookup::Looked_up, r)) return false;
  host = r.host;
  return true;
}

bool shown_host_path(const char* dos_path, std::string& host) {
  internal::Resolved r;
  if (!internal::resolve(dos_path, internal::Lookup::Looked_up, r) &&
      !internal::resolve(dos_path, internal::Lookup::Taken, r)) {
    return false;
  }
  host = r.host;
  if (internal::host_root_length(host) > 0) return true;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) host = host == "." ? cwd.string() : (cwd / host).string();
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

}  // namespace dos
