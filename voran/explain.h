// The line on standard error that follows each of the updater's file
// errors: the host file that a DOS path stood for and why the call failed,
// so that a sysop on Linux sees which file to look at. The console texts on
// standard output stay as they are; each text here is one line, without its
// line break.
#pragma once

#include <cstdint>
#include <string>

namespace voran {

// "<dos_path> is <host path>: <cause>"; or, where dos_path stands for no
// host file, why not: "DOS_DRIVE_C is not set" (or empty), or, for a path
// under a GTPATH given as a Linux path, how to give it.
std::string file_error_text(const char* dos_path, const char* cause);

// The same for the cause in dos::last_error(), or `otherwise` when the
// last call set none (a transfer that came back short, say).
std::string last_error_text(const char* dos_path, const char* otherwise);

// After a keyed read of the engine that failed with status (DRAM_BUSY or
// DRAM_IO_ERROR), dos::last_error() cleared before it: the cause it left,
// or for a read error with none, a record cut short.
std::string read_error_text(const char* dos_path, int16_t status);

// Why the engine would not open the database pair directory\base (.CTL and
// .IDX, named as the engine names them): each file tried again as the engine
// opens it (for reading and writing; for reading alone when read_only), the
// first at fault named as above; a missing index with `dram recover` as the
// way out, an index of no table size with `dram check`.
std::string pair_error_text(const char* directory, const char* base, bool read_only = false);

// Writes text and a line break to standard error.
void explain(const std::string& text);

}  // namespace voran
