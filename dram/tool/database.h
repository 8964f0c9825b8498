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
#pragma once

#include <string>

#include "dos/dos.h"
#include "dram/dram.h"

namespace dram_tool {

enum class Kind { kUser, kMsg };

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

  const char* getenv(const char* name) override;

 private:
  dos::Env* previous_;
  std::string mapped_[26];
};

// A database as the engine's block names it.
struct Target {
  std::string path;   // DRAM_PATH, a DOS directory (may be empty)
  std::string fname;  // DRAM_FNAME
  Kind kind = Kind::kUser;
  std::string shown;  // the base path as the user gave it, for messages
};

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

 private:
  struct dram::DRAM* b_;
};

}  // namespace dram_tool
