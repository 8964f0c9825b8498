// The parts of the DOS services that are the same on every system, for the
// system's file (dos_linux.cc, dos_windows.cc) to build its Env on: the last
// error, the DOS path rules (drives, "." and "..", names matched without
// regard to ASCII case, the kept directory listings), the table of handles
// with the file position, modes, identity and lock ranges of each, the
// sharing rule that a transfer over another handle's lock is refused, and
// SystemEnv, the services written once over the system's calls.
//
// dos_common.cc holds these, with the printing, the error texts and the Env
// in force. The system's file gives the calls declared under "The system's
// part" at the end, and its Env derives from SystemEnv; nothing outside dos/
// includes this header.
#pragma once

#include <cstdint>
#include <ctime>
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
// Records a handle just opened by the services with flags, of the file
// (volume dev, number ino) that dos_path named, resolved to host_path; one
// emptied at its open counts as written.
void note_open(Handle h, unsigned flags, const char* dos_path, std::string host_path, uint64_t dev,
               uint64_t ino);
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

// The services that are the same on every system, over the system's part
// below: the checks before a transfer and the file position, seek's origins
// and bounds, the length's bounds, the locks around shared_fs, the clock,
// the pauses and the standard outputs. The system's Env derives from it and
// gives the rest.
class SystemEnv : public Env {
 public:
  int32_t read(Handle h, void* buf, uint32_t count) override;
  int32_t read_unlocked_range(Handle h, void* buf, uint32_t count) override;
  int32_t write(Handle h, const void* buf, uint32_t count) override;
  int32_t seek(Handle h, int32_t offset, int origin) override;
  int32_t file_length(Handle h) override;
  bool same_file(Handle h, const char* path) override;
  int sync(Handle h) override;
  int lock(Handle h, uint32_t offset, uint32_t length) override;
  int unlock(Handle h, uint32_t offset, uint32_t length) override;

  uint16_t version() override;
  const char* getenv(const char* name) override;
  int32_t time_now() override;
  int32_t ticks() override;
  void delay_ms(uint32_t ms) override;
  void sleep_s(uint32_t seconds) override;

  void write_stdout(const char* data, size_t n) override;
  int stdout_error() override;
  void write_console(const char* data, size_t n) override;

 protected:
  // The count of this process's writes, cuts and granted locks, which the
  // Linux layer compares to tell whether the length an open saw still holds.
  uint64_t changes_ = 0;

 private:
  // read, asking first whether another handle locks the bytes when ask_locks.
  int32_t read_checked(Handle h, void* buf, uint32_t count, bool ask_locks);
  int stdout_error_ = ERR_NONE;
};

// The length of the file open through h when named is that very file
// (identity dev and ino, seen at named_host, size bytes long) and the shared
// file's listing agrees; else -1 (ERR_NOENT), as Env::named_length says.
int32_t length_if_same(Handle h, const OpenFile& f, const std::string& named_host, uint64_t dev, uint64_t ino,
                       int64_t size);

// The host directory DOS_DRIVE_X names for a drive letter, or nullptr when
// the variable is unset or empty.
const char* drive_mapping(char drive);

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
// Runs call(source, target) on the host paths of from (as on_host_path
// does, taking the names as given first) and of to (looked up; a new name
// kept as given), for a call that gives a file a second name or a new one.
// 0, or -1 with the error set.
template <typename Call>
int on_host_paths(const char* from, const char* to, Call call);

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
// The record of an open handle, or nullptr (with ERR_BADF for anything but
// an open handle).
OpenFile* open_file(Handle h);
// Whether handle h, whose record is open, may read (or write); false with
// the error set when the system refuses it before any transfer.
bool may_transfer(Handle h, bool writing);
// One transfer of up to count bytes at offset (a write at the end for an
// append handle), asked once: the bytes moved (0 at the end of the file),
// or -1 with the error set.
int32_t read_at(Handle h, void* buf, uint32_t count, int64_t offset);
int32_t write_at(Handle h, const void* buf, uint32_t count, int64_t offset, bool append);
// The file's current length as the system tells it, or -1 with the error set.
int64_t size_of(Handle h);
// Brings the data written through h (and the file's length) to the disk;
// 0, or -1 with the error set.
int sync_file(Handle h);
// Takes (or releases) one byte-range lock through h, as Env::lock says;
// notes it in h's record. 0, or -1.
int set_lock(Handle h, uint32_t offset, uint32_t length, bool take);
// A real pause.
void pause_for(uint64_t ms);
// Writes all of data to standard output (console false) or the direct
// console; the error that stopped it, or ERR_NONE.
int write_standard(bool console, const char* data, size_t n);
// The local broken-down time of t; false when the system cannot tell it.
bool local_tm(int64_t t, struct tm& tm);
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

template <typename Call>
int on_host_paths(const char* from, const char* to, Call call) {
  Resolved target;
  if (!resolve(to, Lookup::Looked_up, target)) return -1;
  int r = on_host_path(from, Lookup::Taken, [&](const Resolved& source) { return call(source.host, target.host); });
  return r == 0 ? 0 : -1;
}

}  // namespace dos::internal
