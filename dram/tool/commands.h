// The dram tool's subcommands. Each takes its parsed arguments and returns
// the process's exit status; results go to standard output, errors (one
// line, "dram: ...") to standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dram/check.h"
#include "dram/tool/database.h"

namespace dram_tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNo = 1;       // not found, refused, or faults found
inline constexpr int kExitUsage = 2;    // a bad command line
inline constexpr int kExitTrouble = 3;  // the files could not be used, or the engine failed

// A command line after the command word: positional arguments in order, and
// options by name without their "--" ("" for a flag).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Output helpers: text to standard output; "dram: " + text + "\n" to
// standard error.
void write_out(const std::string& text);
void report_error(const std::string& text);

// The database of positional[0] and --kind, its block allocated, and its
// block opened with code 1. Each reports on standard error and returns
// false when it fails.
bool target_of(const Args& args, HostDrives* drives, Target* target);
bool block_allocated(const Block& b);
bool open_block(Block& b, const Target& t);

// How a command names one record: for caller records NAME, for area records
// NAME (hashed) and --number N (the key); for either, --hash CODE and
// --number N.
struct RecordKey {
  bool by_hash = false;
  std::string name;  // when not by_hash: its bytes, as the shown form given reads
  uint32_t number = 0;
  uint16_t hash = 0;
};
// The key of positional[1], --number and --hash. False after reporting why
// (what is the command's name).
bool parse_record_key(const Args& args, const Target& t, const char* what, RecordKey* key);
// Reads the record into the block, by name (code 4) or by hash code and
// number (code 9): the engine's status.
int16_t read_record(Block& b, const RecordKey& key);
// The key as messages show it: "JANE DOE", caller 17 ("JANE DOE"), ...
std::string key_shown(const Target& t, const RecordKey& key);

// Messages of failures: why an operation failed with an engine status
// (the file locked by another process, the system's text of an I/O error),
// and why the open (code 1) of a target failed (a file that did not open and
// the system's reason, or the index's malformed shape). engine_failure
// reports "WHAT BASE: cause" and returns kExitTrouble.
std::string failure_cause(int16_t status);
int engine_failure(const char* what, const Target& t, int16_t status);
std::string open_failure_cause(const Target& t);
// A file of the target as messages name it, and where it lies on this
// machine when it was named by a DOS path that is not the host path (on
// Windows it mostly is): "C:\GT\USER.IDX (/srv/bbs/GT/USER.IDX)".
std::string file_and_host_path(const Target& t, const char* extension);
// Why the data file of a target does not open for reading and writing (the
// file and the system's reason), or "" when it does.
std::string data_file_failure(const Target& t);

// Database commands: positional[0] is the base path.
// commands.cc
int run_create(const Args& args, HostDrives* drives);
int run_read(const Args& args, HostDrives* drives);
int run_rebuild(const Args& args, HostDrives* drives);
// change.cc: commands that change records
int run_add(const Args& args, HostDrives* drives);
int run_set(const Args& args, HostDrives* drives);
int run_delete(const Args& args, HostDrives* drives);
int run_undelete(const Args& args, HostDrives* drives);
// backup.cc
int run_backup(const Args& args, HostDrives* drives);
// transfer.cc
int run_export(const Args& args, HostDrives* drives);
int run_import(const Args& args, HostDrives* drives);

// Reports (report.cc).
int run_check(const Args& args, HostDrives* drives);
int run_stats(const Args& args, HostDrives* drives);
int run_dump(const Args& args, HostDrives* drives);

// Mending (repair.cc): check --repair, and recover.
int run_repair(const Args& args, HostDrives* drives);
int run_recover(const Args& args, HostDrives* drives);
// The checker's findings, one line each: "fault <kind>: <text>" for damage,
// "leftover <kind>: <text>, left by <cause>" for what an interrupted
// operation left; and their count for a summary line, which names check
// --repair for leftovers unless the repair is what ran.
void write_faults(const dram::CHECK_REPORT& report);
std::string findings_summary(const dram::CHECK_REPORT& report, bool repair_ran = false);

// The sample host (sample_host.cc): positional[0] is a host directory.
int run_sample_host(const Args& args, HostDrives* drives);

// Whether host directories are safe to share (selftest.cc): positional[0]
// and, when given, positional[1], another path to the same directory.
int run_selftest(const Args& args, HostDrives* drives);

}  // namespace dram_tool
