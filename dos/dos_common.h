// The parts of the DOS services that are the same on every system, for the
// system's file (dos_linux.cc) to build its Env on: the last error, the DOS
// path rules (drives, "." and "..", names matched without regard to ASCII
// case, the kept directory listings), the table of handles with the file
// position, modes, identity and lock ranges of each, and the sharing rule
// that a transfer over another handle's lock is refused.
//
// dos_common.cc holds these, with the printing, the error texts and the Env
// in force. The system's file gives the calls declared under "The system's
// part" at the end; nothing outside dos/ includes this header.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"

namespace dos::internal {

// The lowest handle we give out; 0 to 4 are DOS's standard devices.
inline constexpr int FIRST_HANDLE = 5;

// Records err as the last error; returns -1 for the caller to pass on.
int fail_with(int err);
// Records ERR_NOENT; returns false.
bool no_such_path();
bool valid_handle(Handle h);

// Host paths: '/' separates their names on Linux, '\\' (or '/') on Windows.
#ifdef _WIN32
inline constexpr char HOST_SEPARATOR = '\\';
inline constexpr const char* HOST_SEPARATORS = "\\/";
#else
inline constexpr char HOST_SEPARATOR = '/';
inline constexpr const char* HOST_SEPARATORS = "/";
#endif
std::string join(const std::string& dir, const std::string& name);
// The host directory holding a host path ("" for a bare name).
std::string parent_of(const std::string& host);

// The entries of a directory, by their upper-cased names; each list holds
// the names of one upper-cased form in ascending order.
using Listing = std::map<std::string, std::vector<std::string>>;
std::string upper_ascii(const std::string& s);
void add_to_listing(Listing& listing, const std::string& name);
// Forgets the kept listing of one directory, or of all.
void forget_listing(const std::string& dir);
void forget_listings();

// How a DOS path is to be resolved: Taken, each name as given unless a kept
// listing says otherwise, with no call (a call on that path tells whether
// it was right); Looked_up, each name found in its directory, asked about
// as given first; Listed, each name found in its directory's listing (once
// the names as given have missed).
enum class Lookup { Taken, Looked_up, Listed };

// How a DOS path was resolved.
struct Resolved {
  std::string host;
  bool cached = false;     // some component came from a kept listing
  bool new_name = false;   // the last component was found nowhere (kept as given)
};

// Maps a DOS path to a host path as dos.h says; false (with the error set)
// when the drive has no mapping or a directory on the way is missing.
bool resolve(const char* dos_path, Lookup how, Resolved& r);

// What a handle needs, learnt at its open.
struct OpenFile {
  bool in_use = false;
  bool read_only = false;  // takes shared locks
  bool append = false;
  int64_t position = 0;    // the DOS file position, kept here
  bool identity_known = false;
  uint64_t dev = 0;        // the file's identity: its volume and its number there
  uint64_t ino = 0;
  std::string dos_path;    // as the open named it
  std::string host_path;   // as it resolved
  // Ranges [first, second) this handle locks (shared when it is read-only),
  // as it asked for them (the system may have merged neighbours; a transfer
  // over two of them is simply asked about).
  std::vector<std::pair<int64_t, int64_t>> held;
};

// The record of a handle just opened (or taken in), in place of any stale one.
OpenFile& take_slot(int h);
// The record of a handle opened here, or nullptr (no error set).
OpenFile* known_file(Handle h);
// Forgets the record of a handle being closed.
void forget_file(Handle h);
// Notes a lock granted (take) or released over [offset, offset + length).
void note_lock(OpenFile& f, uint32_t offset, uint32_t length, bool take);
// True when a transfer of count bytes at start through f is refused by
// another handle's lock (locked_by_others through locked_elsewhere; nothing
// is asked when f itself holds a lock over the whole range). Sets the error
// when refused.
bool transfer_refused(Handle h, const OpenFile& f, int64_t start, uint32_t count);
// True when another handle's lock covers part of [start, start + length)
// (a length of 0: everything from start on), asked through ask (as
// locked_elsewhere) about the parts that f does not lock itself, one
// question per part. A handle's own lock never refuses it, and the system
// is not trusted to tell: an SMB client, asked about a range that only the
// asker's own lock covers, reports a conflict with an unknown owner. What f
// locks no other handle can lock over (at most another read-only handle's
// shared lock beside a read-only f's, and both only read). Sets the error
// when refused.
using LockQuestion = bool (*)(Handle h, int64_t start, int64_t length, bool only_writers);
bool locked_by_others(Handle h, const OpenFile& f, int64_t start, int64_t length, bool only_writers,
                      LockQuestion ask);

// The PC timer since the first call: 18.2 ticks a second, monotonic.
int32_t ticks_since_start();

// Runs call(resolved) on the host path of dos_path, first on the names as
// given (how Taken: no call to resolve them), then, should that miss, on the
// names found in their directories' listings; and when that misses on a path
// that kept listings gave, which another process may have changed since,
// once more with every listing forgotten. A call that creates a name starts
// at the lookup (how Looked_up), so that it finds an existing name of
// another case. A negative result comes with the error set (also when the
// path does not resolve).
template <typename Call>
int on_host_path(const char* dos_path, Lookup how, Call call);

// The system's part, given by its file.

// The length of the root a host path starts with ("/" on Linux, "C:\\" or
// "\\" on Windows), 0 for a path relative to the current directory, whose
// listing is not kept (its meaning changes with the current directory).
size_t host_root_length(const std::string& host);
// The host directory at the root of a DOS drive letter ('A' to 'Z');
// false (with the error set) when the drive has none.
bool drive_root(char drive, std::string& base);
// True when the host path names something (a link itself, not followed).
bool host_entry_exists(const std::string& host);
// Reads a host directory ("" for the current one) into listing; false when
// it cannot be read.
bool read_listing(const std::string& dir, Listing& listing);
// The system's error number of the call just made (errno, GetLastError()),
// whether that error is a missing name, and recording it as the last error
// (returning -1).
int call_error();
bool missing_name(int system_error);
int fail_system(int system_error);
// True when another handle holds a lock over [start, start + length) (a
// length of 0 asks about everything from start on); only_writers asks about
// exclusive locks alone. Sets the error, and returns true also when the
// question cannot be asked.
bool locked_elsewhere(Handle h, int64_t start, int64_t length, bool only_writers = false);
#ifdef _WIN32
// The Windows handle (a HANDLE) behind a Handle, for the shared-file unit;
// INVALID_HANDLE_VALUE (with ERR_BADF) for none.
void* native_handle(int h);
// A host path or other text for the Windows calls, and back. Texts are in
// the ANSI code page, as the program's arguments and environment are.
std::wstring wide(const std::string& s);
std::string narrow(const wchar_t* w);
#endif

// The error of a call is taken at once: resolving a path makes calls too.
template <typename Call>
int on_host_path(const char* dos_path, Lookup how, Call call) {
  Resolved r;
  int result = -1;
  int error = 0;
  auto call_on = [&](const Resolved& path) {
    result = call(path);
    error = result < 0 ? call_error() : 0;
    return result < 0 && missing_name(error);
  };
  if (how == Lookup::Taken) {
    if (!resolve(dos_path, Lookup::Taken, r)) return -1;
    if (!call_on(r)) return result < 0 ? fail_system(error) : result;
  }
  std::string tried = r.host;
  bool missed = true;
  for (bool forgotten : {false, true}) {
    if (forgotten) forget_listings();
    Resolved looked;
    if (!resolve(dos_path, how == Lookup::Taken ? Lookup::Listed : Lookup::Looked_up, looked)) return -1;
    if (looked.host != tried) {
      tried = looked.host;
      missed = call_on(looked);
    }
    if (!missed || !looked.cached) break;
  }
  if (result < 0) fail_system(error);
  return result;
}

}  // namespace dos::internal
