// A large host for the updater's run, and the floor program: the least work
// a run on that host can do, written with plain system calls on host paths
// that it knows beforehand.
#pragma once

#include <string>

namespace bench {

struct HostShape {
  int callers = 32117;         // every slot of the largest index
  int deleted_callers = 8030;  // of them, deleted
  int public_areas = 1000;
  int area_records = 1500;     // per area, in a 2017-slot index
  int areas_used = 700;        // public areas holding a record of the caller
  bool lower_case = false;     // names on disk in lower case, not as the host's files spell them
};

class LargeHost {
 public:
  // Writes the host into root (an existing, empty directory): drive C: with
  // C:\GT (GT.CNF, GTUSER.BBS, GTMDIR.BBS, VORAN.CTL), C:\LAN\USER.CTL and
  // an area database in each C:\MSG\AREAnnnn; and root/node, the current
  // directory of a run.
  LargeHost(const std::string& root, const HostShape& shape);

  // The updater's command line for the run, /C9 /ATN: the caller, at T with
  // records in more than 9 public areas, moves up to N.
  const char* const* argv() const { return argv_; }
  int argc() const { return 3; }
  // Puts the caller's level back to T, as before a run.
  void reset_level() const { set_level('T'); }
  void set_level(char level) const;
  // The floor program's run; returns the exit code the updater gives. With
  // rules, it also asks about locks before each transfer and looks at each
  // index's name before its search, as the engine's rules ask of a reader.
  int run_floor(bool rules) const;
  // The least census: the caller's record found in USER.CTL, then in each
  // public area the pair opened, the key's slots and the record read, with
  // plain reads and no locks; the public areas holding a live record.
  int least_census() const;

  const std::string& root() const { return root_; }
  // The host path of a file named by its path under C:, in capitals.
  std::string on_disk(const std::string& path) const;
  const std::string& node() const { return node_; }

 private:
  std::string root_;
  std::string node_;
  const char* argv_[4];
  HostShape shape_;
  size_t caller_record_at_ = 0;  // the caller's record's byte position in USER.CTL
};

// The least census of the host that a LargeHost wrote at root, as
// least_census() takes it, for a program that runs it on its own.
int least_census_at(const std::string& root, bool lower_case);

}  // namespace bench
