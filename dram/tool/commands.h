// The dram tool's subcommands. Each takes its parsed arguments and returns
// the process's exit status; results go to standard output, errors (one
// line, "dram: ...") to standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dram/tool/database.h"

namespace dram_tool {

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NO = 1;       // not found, refused, or faults found
inline constexpr int EXIT_USAGE = 2;    // a bad command line
inline constexpr int EXIT_TROUBLE = 3;  // the files could not be used, or the engine failed

// A command line after the command word: positional arguments in order, and
// options by name without their "--" ("" for a flag).
struct ARGS {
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
void OUT(const std::string& text);
void ERR(const std::string& text);

// The database of positional[0] and --kind, and its block opened with
// code 1. Each reports on standard error and returns false when it fails.
bool TARGET_OF(const ARGS& args, HOST_DRIVES* drives, TARGET* target);
bool OPEN_BLOCK(BLOCK& b, const TARGET& t);

// Database commands (commands.cc): positional[0] is the base path.
int CMD_CREATE(const ARGS& args, HOST_DRIVES* drives);
int CMD_ADD(const ARGS& args, HOST_DRIVES* drives);
int CMD_READ(const ARGS& args, HOST_DRIVES* drives);
int CMD_DELETE(const ARGS& args, HOST_DRIVES* drives);
int CMD_UNDELETE(const ARGS& args, HOST_DRIVES* drives);
int CMD_REBUILD(const ARGS& args, HOST_DRIVES* drives);

// Reports (report.cc).
int CMD_CHECK(const ARGS& args, HOST_DRIVES* drives);
int CMD_STATS(const ARGS& args, HOST_DRIVES* drives);
int CMD_DUMP(const ARGS& args, HOST_DRIVES* drives);

// The sample host (sample_host.cc): positional[0] is a host directory.
int CMD_SAMPLE_HOST(const ARGS& args, HOST_DRIVES* drives);

}  // namespace dram_tool
