// The files of a database: their names, the open mode, opening the pair,
// creating and closing work files, and the engine's console error report.
#pragma once

#include "dram/dram.h"

namespace dram {

// The names last built by BUILD_FILENAMES (engine-wide, 79 characters at
// most), and the tag of the engine's console messages, "DRAM".
extern char DAT_FILE[80];
extern char IDX_FILE[80];
extern const char DRAM_TAG[];

// DAT_FILE = DRAM_PATH + separator + DRAM_FNAME + ".CTL", IDX_FILE the same
// with ".IDX"; the separator is a backslash when DRAM_PATH is not empty and
// does not end in one; the block's open_base is the same without extension.
// False, all three untouched, when DRAM_PATH or DRAM_FNAME has no
// terminator within its field or a name would not fit.
bool BUILD_FILENAMES(struct DRAM* block);

// mode with deny-none sharing added when the system has file sharing (DOS 3
// and later).
unsigned O_MODE(unsigned mode);

// Opens IDX_FILE, then DAT_FILE, for reading and writing with O_MODE into
// IDX_HANDLE and DAT_HANDLE. 0 with the block open; 1 with the block closed
// and neither file left open, when a file did not open or the index is
// malformed (by its length, see TABLE_SIZE).
int16_t OPEN_FILES(struct DRAM* block);

// Creates (or empties) the named file for reading and writing. A failure is
// retried after a 1-second sleep, 32 tries in all; a missing directory or too
// many open files gives up at once. Returns the handle, or -1 after PRT_ERROR
// "Unable to create: %s".
int16_t CREATEFILE(const char* name);
// Closes handle; a failure is reported with PRT_ERROR "Unable to close: %s".
// Returns the close result: 0, or negative.
int16_t CLOSEFILE(int16_t handle, const char* name);

// Prints on the direct console "\n\n<tag>: <the system's text for the last
// error>\n<message, its one %s filled by argument>\n\n", then pauses 2
// seconds. message is one of the engine's own texts.
void PRT_ERROR(const char* tag, const char* message, const char* argument);

}  // namespace dram
