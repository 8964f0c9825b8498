// How the dram tool names a database and reaches its files.
//
// A database is named by its base path, directory and base name without an
// extension (a final .CTL or .IDX is dropped): C:\GT\USER, or
// /srv/bbs/gt/USER. A base path that begins with '/' is a host path; any
// other is a DOS path, mapped through DOS_DRIVE_X as for voran (a relative
// path means the same either way: relative to the current directory). The
// engine takes DOS names only, so a host directory is reached as a drive of
// its own that no DOS_DRIVE_ variable names (HostDrives).
//
// The kind follows the base name (USER: caller records, USER_MSG: area
// records) unless --kind says otherwise.
//
// The tool reaches its files as a node does, under the engine's locks: how
// long it waits for a lock held elsewhere is the run's (LockWaiter), and
// --read-only opens every file for reading only (HostDrives).
#pragma once

#include <functional>
#include <set>
#include <string>

#include "dos/dos.h"
#include "dram/dram.h"

namespace dram_tool {

enum class Kind { kUser, kMsg };

// ASCII letters upper-cased, every other byte kept: how the engine compares
// names and file extensions are matched.
std::string upper(std::string s);

// The drive mappings of one run of the tool: DOS_DRIVE_X as the environment
// has it, plus drives mapped here. Installs itself as dos::env() for its
// lifetime and puts the previous Env back.
class HostDrives : public dos::EnvWrapper {
 public:
  HostDrives();
  ~HostDrives() override;
  HostDrives(const HostDrives&) = delete;
  HostDrives& operator=(const HostDrives&) = delete;

  // Drive letter is the host directory dir from now on.
  void map(char letter, const std::string& dir);
  // Maps the first letter from Z down that no variable and no map names;
  // returns it, or 0 when none is left.
  char map_free(const std::string& dir);

  // From now on every file is opened for reading only, and nothing is
  // created, written, removed or renamed (--read-only); or, with false, as
  // asked again (a backup writes its copy once its source is read).
  void set_read_only(bool on = true) { read_only_ = on; }

  const char* getenv(const char* name) override;
  dos::Handle open(const char* path, unsigned flags, unsigned perm = 0666) override;
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override;
  int remove(const char* path) override;
  int rename(const char* from, const char* to) override;
  int make_dir(const char* path) override;

 private:
  // True, with the error set, when read-only mode refuses a change.
  bool refused() const;

  dos::Env* previous_;
  std::string mapped_[26];
  bool read_only_ = false;
};

// The engine's lock wait for one run of the tool (--wait SECONDS: two
// retries a second; --no-wait: none), in force for the object's lifetime.
// Once a wait for a file passes one second it prints, once per file, on
// standard error: "waiting: USER.IDX is locked by another process".
class LockWaiter {
 public:
  explicit LockWaiter(int retries);
  ~LockWaiter();
  LockWaiter(const LockWaiter&) = delete;
  LockWaiter& operator=(const LockWaiter&) = delete;

  // Why the last operation could not have its locks, for its message:
  // "USER.CTL is locked by another process (waited 10 s)", or the system's
  // refusal when no other process held them. The waiter in force, if any.
  static std::string busy_cause();

 private:
  static void on_refused(void* context, const char* file, uint32_t waited_ms);

  dram::LockWait previous_;
  LockWaiter* outer_;
  std::set<std::string> told_;
  std::string refused_file_;
  uint32_t waited_ms_ = 0;
};

// A database as the engine's block names it.
struct Target {
  std::string path;   // DRAM_PATH, a DOS directory (may be empty)
  std::string fname;  // DRAM_FNAME
  Kind kind = Kind::kUser;
  std::string shown;  // the base path as the user gave it, for messages
};

// A file of the target as the engine names it ("T:\\USER" + ".IDX"), and as
// messages name it: the base path as given, with the extension.
std::string file_of(const Target& target, const char* extension);
std::string shown_file(const Target& target, const char* extension);

// The DOS path of a file named as a base path is (a host path that begins
// with '/', reached through a drive of its own, or a DOS path). False with
// the reason.
bool dos_path_of(HostDrives* drives, const std::string& name, std::string* path, std::string* error);

// Fills target from a base path and the --kind value (empty: by the base
// name). False with a one-line reason in error.
bool name_database(HostDrives* drives, const std::string& base, const std::string& kind, Target* target,
                   std::string* error);

// A control block for the target, with RECORD_LOCKING set: the tool runs
// beside the nodes of a live host. Closed (if open) and released with the
// object.
class Block {
 public:
  explicit Block(const Target& target);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool allocated() const { return b_ != nullptr; }
  struct dram::DRAM* operator->() const { return b_; }
  struct dram::DRAM* get() const { return b_; }
  int16_t op(int16_t code) const { return dram::DRAM(code, b_); }
  // The block's record buffer of its kind (USER_REC or USER_MSG_REC), and
  // its size.
  uint8_t* record() const;
  int16_t record_size() const { return b_->DAT_RECSIZE; }

 private:
  struct dram::DRAM* b_;
};

// The data-file lock of an open block (the database's token, dram.h), held
// for the object's lifetime so that a read and the writes after it, or a
// scan and the add after it, see no other locking client in between.
class DataLock {
 public:
  explicit DataLock(Block& b);
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  // 0, or DRAM_BUSY when the lock could not be had.
  int16_t status() const { return status_; }

 private:
  Block& b_;
  int16_t status_;
};

// Every record of an open block's data file in file order, deleted ones
// too: visit(record number, bytes). False when the file could not be read
// whole (a partial last record is the end).
bool for_each_record(Block& b, const std::function<void(uint32_t, const uint8_t*)>& visit);

}  // namespace dram_tool
