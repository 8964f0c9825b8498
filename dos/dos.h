// The DOS services layer: the one seam between VORAN and the operating system.
//
// The updater and the engine were designed against MS-DOS file services with
// SHARE byte-range locking, the tick clock and the console. This header is the
// whole contract of what they may call; dos_linux.cc gives it on Linux and
// dos_windows.cc on Windows (over the common part, dos_common.cc), and
// tests stack doubles on it (a fake clock, failing or counted calls) through
// set_env(). Nothing outside dos/ calls the operating system directly.
//
// Paths are DOS paths: '\' separators ('/' accepted too) and an optional drive
// letter. Drive X: is the host directory named by the environment variable
// DOS_DRIVE_X; a path rooted at '\' without a drive is on C:; a relative path
// is relative to the current directory. Each component is matched against its
// directory without regard to ASCII letter case (an exact match wins); a new
// file is created with the name as given. On Linux an unmapped drive is a
// missing directory; on Windows it is the Windows drive of that letter (a
// DOS path is a host path there: C:\GT is C:\GT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dos {

// A file handle. Like DOS, never 0 to 4 (those are the standard devices), so
// "handle <= 0 means failure" holds; -1 is a failed open.
using Handle = int16_t;

// Open flags. Every file is opened in binary mode; text reading is TextFile's.
inline constexpr unsigned OPEN_READ = 0x0000;
inline constexpr unsigned OPEN_WRITE = 0x0001;
inline constexpr unsigned OPEN_READWRITE = 0x0002;
inline constexpr unsigned OPEN_ACCESS_MASK = 0x0003;
// Deny-none sharing, bit 0x40 as in DOS's open flags. Every open is deny-none
// (Linux opens never deny other openers; Windows opens share reading,
// writing and deleting), so this is accepted and has no further effect.
inline constexpr unsigned OPEN_DENYNONE = 0x0040;
inline constexpr unsigned OPEN_CREATE = 0x0100;   // create when missing
inline constexpr unsigned OPEN_TRUNC = 0x0200;    // empty an existing file (refused with
                                                  // ERR_LOCKED while another handle locks any of it)
inline constexpr unsigned OPEN_EXCL = 0x0400;     // with OPEN_CREATE: fail if it exists
inline constexpr unsigned OPEN_APPEND = 0x0800;   // every write lands at the end
inline constexpr unsigned OPEN_NOFOLLOW = 0x1000; // refuse a symbolic link as the file
// The caller asks same_file(h, path) once its locks are granted, before it
// trusts what it reads: where a name checked at the open would take a
// listing of its own that one read after the locks can stand for
// (GlusterFS), the open leaves the check to it and may give a file another
// machine renamed away.
inline constexpr unsigned OPEN_NAME_LATER = 0x2000;

// How long an open on Linux (and a caller of OPEN_NAME_LATER, which checks the name
// itself) waits for a network client to learn a name afresh: tried again at
// once, then at pauses, for this long in all; the clients seen keep a name
// for a second at most (GlusterFS's FUSE client, by its default attribute
// and entry timeouts).
inline constexpr uint32_t STALE_NAME_PAUSE_MS = 50;
inline constexpr uint32_t STALE_NAME_WAIT_MS = 5000;

// Seek origins, as DOS numbers them.
inline constexpr int SEEK_FROM_START = 0;
inline constexpr int SEEK_FROM_CURRENT = 1;
inline constexpr int SEEK_FROM_END = 2;

// Error numbers of last_error(), in the C library's traditional numbering.
inline constexpr int ERR_NONE = 0;
inline constexpr int ERR_NOENT = 2;    // No such file or directory
inline constexpr int ERR_IO = 5;       // I/O error
inline constexpr int ERR_BADF = 9;     // Bad file number
inline constexpr int ERR_NOMEM = 12;   // Not enough memory
inline constexpr int ERR_ACCES = 13;   // Permission denied
inline constexpr int ERR_EXIST = 17;   // File exists
inline constexpr int ERR_NOTDIR = 20;  // Not a directory
inline constexpr int ERR_ISDIR = 21;   // Is a directory
inline constexpr int ERR_INVAL = 22;   // Invalid argument
inline constexpr int ERR_MFILE = 24;   // Too many open files
inline constexpr int ERR_NOSPC = 28;   // No space left on device
inline constexpr int ERR_LOCKED = 36;  // Lock violation: the range is locked through another handle
inline constexpr int ERR_LOOP = 40;    // a symbolic link where none may be

// The number of the last failed call, and its standard text.
int last_error();
void set_error(int err);
const char* error_text(int err);

// The services. Every call makes exactly one attempt and never waits.
class Env {
 public:
  virtual ~Env() = default;

  // Opens (or creates, per flags) a file; returns a handle >= 5, or -1.
  virtual Handle open(const char* path, unsigned flags, unsigned perm = 0666) = 0;
  // Returns 0, or -1.
  virtual int close(Handle h) = 0;
  // Reads up to count bytes at the file position. Returns the bytes read, 0 at
  // the end of the file, -1 on failure. A read that touches a range locked
  // through another handle is refused with ERR_LOCKED and moves nothing.
  virtual int32_t read(Handle h, void* buf, uint32_t count) = 0;
  // As read, for bytes no other handle can hold a lock on: bytes that no
  // process ever locks, read by one that takes no lock, or bytes of a file
  // whose every range that any process locks is locked through this handle
  // (voran-report under both tokens), which keeps every writer out. The
  // system need not be asked about other handles' locks.
  // (A wrapper that replaces read sees these reads there.)
  virtual int32_t read_unlocked_range(Handle h, void* buf, uint32_t count) { return read(h, buf, count); }
  // Writes count bytes at the file position (at the end with OPEN_APPEND).
  // Returns the bytes written (fewer when the disk is full), or -1; refused
  // with ERR_LOCKED like read. A read through a handle not open for
  // reading, or a write through one not open for writing, is ERR_BADF on
  // every system: ERR_ACCES would read as a file that another holds open.
  virtual int32_t write(Handle h, const void* buf, uint32_t count) = 0;
  // Moves the file position; returns the new position, or -1.
  virtual int32_t seek(Handle h, int32_t offset, int origin) = 0;
  // The file's current length, or -1.
  virtual int32_t file_length(Handle h) = 0;
  // Delete and rename; 0 or -1. Rename's target is a full path; like DOS,
  // rename never replaces an existing file (ERR_EXIST).
  virtual int remove(const char* path) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // True when path names an existing ordinary file (not a directory).
  virtual bool file_exists(const char* path) = 0;
  // Whether this process may open the file at path for writing, as its
  // access rights tell without opening it (Linux: owner, group, mode and
  // ACL for the effective user, and a read-only mount). True only where
  // they surely grant it; false where they refuse it, where the path names
  // nothing, and where the rights shown cannot be trusted (an SMB client
  // may show rights the server does not hold): whoever needs the cause
  // then opens the file. Of a directory nothing is told. An Env that
  // cannot tell says false.
  virtual bool write_permitted(const char* /*path*/) { return false; }
  // Whether files at path are read sooner by several processes side by
  // side (process.h's children) than by one: where each read waits on a
  // network server that answers many at once, and a child starts as a fork
  // of this process (Linux: a FUSE mount, GlusterFS's client). An Env that
  // cannot tell says false: one process reads.
  virtual bool reads_side_by_side(const char* /*path*/) { return false; }
  // True when path names the very file open through h; false when it names
  // another file (h's file was renamed or deleted since, say) or nothing.
  virtual bool same_file(Handle h, const char* path) = 0;
  // The length of the file open through h when path names that very file,
  // as same_file tells; else -1 (ERR_NOENT when path names another file or
  // nothing).
  virtual int32_t named_length(Handle h, const char* path) = 0;
  // Creates one directory (its parent must exist); 0, or -1 (ERR_EXIST when
  // something of that name is there already).
  virtual int make_dir(const char* path) = 0;

  // Durability and atomic replacement, for the engine's crash safety.
  // sync: the data written through h so far (and the file's length) reaches
  // the disk before it returns; 0, or -1 (ERR_IO: a write may be lost).
  virtual int sync(Handle h) = 0;
  // sync_dir: the directory holding path has its entries (a create, rename
  // or link of path) on the disk before it returns; 0, or -1.
  virtual int sync_dir(const char* path) = 0;
  // link: a second name to for the file from; never replaces (ERR_EXIST).
  // A file system without links refuses with ERR_ACCES. 0, or -1.
  virtual int link(const char* from, const char* to) = 0;
  // replace: renames from to to in one step, replacing an existing to; at
  // every instant to names either the old file or the new one. 0, or -1.
  virtual int replace(const char* from, const char* to) = 0;
  // set_length: cuts the file at length bytes (or extends it with zeros);
  // refused with ERR_LOCKED like write. 0, or -1.
  virtual int set_length(Handle h, int32_t length) = 0;

  // SHARE byte-range locks, exclusive. One attempt: 0 when granted, -1 (with
  // ERR_LOCKED) at once when an overlapping range is locked through another
  // handle, in this process or another. A lock belongs to the handle that took
  // it; closing another handle of the same file leaves it in place. A length
  // of 0 is ERR_INVAL. A handle open only for reading takes a shared lock:
  // it keeps every other handle out, but another read-only handle can share it.
  virtual int lock(Handle h, uint32_t offset, uint32_t length) = 0;
  virtual int unlock(Handle h, uint32_t offset, uint32_t length) = 0;

  // The DOS version, major in the high byte (7.10 is 0x070A).
  virtual uint16_t version() = 0;
  // An environment variable, or nullptr.
  virtual const char* getenv(const char* name) = 0;
  // Calendar time, seconds since 1 January 1970.
  virtual int32_t time_now() = 0;
  // The PC timer: 18.2 ticks a second since the program started, monotonic.
  virtual int32_t ticks() = 0;
  // Pauses; a pause of 0 returns at once.
  virtual void delay_ms(uint32_t ms) = 0;
  virtual void sleep_s(uint32_t seconds) = 0;

  // Standard output, and the direct console (standard error here).
  virtual void write_stdout(const char* data, size_t n) = 0;
  // The error of the first write to standard output that did not go out
  // whole, ERR_NONE while all did: a program checks it before it exits.
  virtual int stdout_error() = 0;
  virtual void write_console(const char* data, size_t n) = 0;
  // Clears the screen, only when standard output is a terminal.
  virtual void clear_screen() = 0;
  // True when the direct console is a terminal (a person watches it).
  virtual bool console_is_terminal() = 0;
};

// Forwards every call to another Env; test doubles derive from it and
// override what they replace.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Handle open(const char* path, unsigned flags, unsigned perm = 0666) override {
    return target_->open(path, flags, perm);
  }
  int close(Handle h) override { return target_->close(h); }
  int32_t read(Handle h, void* buf, uint32_t count) override { return target_->read(h, buf, count); }
  int32_t write(Handle h, const void* buf, uint32_t count) override {
    return target_->write(h, buf, count);
  }
  int32_t seek(Handle h, int32_t offset, int origin) override { return target_->seek(h, offset, origin); }
  int32_t file_length(Handle h) override { return target_->file_length(h); }
  int remove(const char* path) override { return target_->remove(path); }
  int rename(const char* from, const char* to) override { return target_->rename(from, to); }
  bool file_exists(const char* path) override { return target_->file_exists(path); }
  bool write_permitted(const char* path) override { return target_->write_permitted(path); }
  bool reads_side_by_side(const char* path) override { return target_->reads_side_by_side(path); }
  bool same_file(Handle h, const char* path) override { return target_->same_file(h, path); }
  int32_t named_length(Handle h, const char* path) override { return target_->named_length(h, path); }
  int make_dir(const char* path) override { return target_->make_dir(path); }
  int sync(Handle h) override { return target_->sync(h); }
  int sync_dir(const char* path) override { return target_->sync_dir(path); }
  int link(const char* from, const char* to) override { return target_->link(from, to); }
  int replace(const char* from, const char* to) override { return target_->replace(from, to); }
  int set_length(Handle h, int32_t length) override { return target_->set_length(h, length); }
  int lock(Handle h, uint32_t offset, uint32_t length) override { return target_->lock(h, offset, length); }
  int unlock(Handle h, uint32_t offset, uint32_t length) override {
    return target_->unlock(h, offset, length);
  }
  uint16_t version() override { return target_->version(); }
  const char* getenv(const char* name) override { return target_->getenv(name); }
  int32_t time_now() override { return target_->time_now(); }
  int32_t ticks() override { return target_->ticks(); }
  void delay_ms(uint32_t ms) override { target_->delay_ms(ms); }
  void sleep_s(uint32_t seconds) override { target_->sleep_s(seconds); }
  void write_stdout(const char* data, size_t n) override { target_->write_stdout(data, n); }
  int stdout_error() override { return target_->stdout_error(); }
  void write_console(const char* data, size_t n) override { target_->write_console(data, n); }
  void clear_screen() override { target_->clear_screen(); }
  bool console_is_terminal() override { return target_->console_is_terminal(); }

 private:
  Env* target_;
};

// The system's services (Linux's or Windows's, as built), and the Env in
// force (the system's unless a test set another). set_env returns the
// previous Env; set_env(nullptr) restores the system's.
Env* system_env();
Env* env();
Env* set_env(Env* e);

// What the product calls: each forwards to env().
inline Handle open(const char* path, unsigned flags, unsigned perm = 0666) {
  return env()->open(path, flags, perm);
}
inline int close(Handle h) { return env()->close(h); }
inline int32_t read(Handle h, void* buf, uint32_t count) { return env()->read(h, buf, count); }
inline int32_t read_unlocked_range(Handle h, void* buf, uint32_t count) {
  return env()->read_unlocked_range(h, buf, count);
}
inline int32_t write(Handle h, const void* buf, uint32_t count) { return env()->write(h, buf, count); }
inline int32_t seek(Handle h, int32_t offset, int origin) { return env()->seek(h, offset, origin); }
inline int32_t file_length(Handle h) { return env()->file_length(h); }
inline int remove(const char* path) { return env()->remove(path); }
inline int rename(const char* from, const char* to) { return env()->rename(from, to); }
inline bool file_exists(const char* path) { return env()->file_exists(path); }
inline bool write_permitted(const char* path) { return env()->write_permitted(path); }
inline bool reads_side_by_side(const char* path) { return env()->reads_side_by_side(path); }
inline bool same_file(Handle h, const char* path) { return env()->same_file(h, path); }
inline int32_t named_length(Handle h, const char* path) { return env()->named_length(h, path); }
inline int make_dir(const char* path) { return env()->make_dir(path); }
inline int sync(Handle h) { return env()->sync(h); }
inline int sync_dir(const char* path) { return env()->sync_dir(path); }
inline int link(const char* from, const char* to) { return env()->link(from, to); }
inline int replace(const char* from, const char* to) { return env()->replace(from, to); }
inline int set_length(Handle h, int32_t length) { return env()->set_length(h, length); }
inline int lock(Handle h, uint32_t offset, uint32_t length) { return env()->lock(h, offset, length); }
inline int unlock(Handle h, uint32_t offset, uint32_t length) { return env()->unlock(h, offset, length); }
inline uint16_t version() { return env()->version(); }
inline const char* getenv(const char* name) { return env()->getenv(name); }
inline int32_t time_now() { return env()->time_now(); }
inline int32_t ticks() { return env()->ticks(); }
inline void delay_ms(uint32_t ms) { env()->delay_ms(ms); }
inline void sleep_s(uint32_t seconds) { env()->sleep_s(seconds); }
inline void clear_screen() { env()->clear_screen(); }

// Marks a printf-like function for the compiler's format checks. On mingw
// "printf" means Microsoft's formats, but the C++ library there formats as
// the GNU C library does (%zu, %lld), so the GNU checks are asked for.
#if defined(__MINGW32__)
#define DOS_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define DOS_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

// Formatted output to standard output and to the direct console. Output is
// formatted into a buffer and handed over whole; a text longer than 4095
// bytes is cut.
void print(const char* fmt, ...) DOS_PRINTF_FORMAT(1, 2);
void console_print(const char* fmt, ...) DOS_PRINTF_FORMAT(1, 2);

// Local broken-down time of a calendar time, the standard nine fields.
struct LocalTime {
  int16_t sec, min, hour;
  int16_t mday;  // 1 to 31
  int16_t mon;   // 0 to 11
  int16_t year;  // years since 1900
  int16_t wday, yday, isdst;
};
LocalTime local_time(int32_t t);

// Maps a DOS path to a host path, resolving the letter case of every existing
// component; a missing last component is kept as given. False when the drive
// has no mapping or a directory on the way is missing.
bool host_path(const char* dos_path, std::string& host);
// For messages: the host path a DOS path stands for, as host_path resolves
// it as far as its directories exist (the rest as given), made absolute.
// False when its drive has no mapping.
bool shown_host_path(const char* dos_path, std::string& host);

// A DOS text file opened for reading through the services above: carriage
// returns are dropped, and a Ctrl-Z (26) ends the file.
class TextFile;
TextFile* text_open(const char* path);  // nullptr when it cannot be opened
void text_close(TextFile* f);
// Reads the next line as fgets does: at most size - 1 characters, stopping
// after a line feed, which is kept; always terminated. False at the end of
// the file with nothing read.
bool text_gets(TextFile* f, char* buf, int size);
// Skips white space (line breaks included) and reads one word into buf.
// Returns 1 for a word that fits in size - 1 characters, 0 at the end of the
// file, -1 for a longer word (buf then holds its first size - 1 characters,
// and the rest of the word is consumed).
int text_word(TextFile* f, char* buf, int size);

}  // namespace dos
