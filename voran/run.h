// The run driver: the order of a run, the command line, GTPATH and the log's
// name, the date text, the banner and the help text.
#pragma once

#include <cstdint>

namespace voran {

// One run of the updater over the process's arguments (argv[0], the
// program's name, is not examined). Resets the program-wide state, runs the
// steps in order and returns the exit code: 0 help (no arguments, or a first
// argument ?..., /?..., -?... or --help), --version, exempt or unchanged,
// 1 moved up, 2 moved down, 99 error. Every step that ends the run early
// lands here (RunEnd); only main() ends the process.
int MAIN(int argc, const char* const argv[]);

// Scans argv[1..argc-1] for /Cn, /Axy, /N<name> and /?, setting PARM_C,
// PARM_C_COUNT, PARM_A, FORCE_LEVELS, PARM_N and PARMN_NAME. An invalid
// option or /? prints the help text and stops the scan; a bad value ends the
// run with exit code 99, among them an /A in which a level stands twice.
// '-' serves as the switch character too.
void PROCESS_COMMAND_LINE(int argc, const char* const argv[]);

// The host's directories, steps of MAIN that the preview report takes too.
// Each ends the run with its message and exit code 99 when the host will not
// do. take_gtpath: GTPATH from the environment, normalised; find_lan_path:
// LANPATH from GT.CNF's LR entry (GTPATH when it has none); find_log_path:
// DEFAULT_LOG_PATH from the LO entry and VORAN_LOG.
void take_gtpath();
void find_lan_path();
void find_log_path();

// Normalises the directory text P in place: upper case, a final line feed
// dropped, a final '\' ensured, and a first character that is neither '\'
// nor a letter removed. An empty text stays empty. P has room for one more
// character than it holds.
void PROCESS_PATHNAME(char* P);

// Removes SIZE characters of DESTIN from the 1-based position START (cutting
// the text there when the range reaches its end).
void DELETE(char* DESTIN, int16_t START, int16_t SIZE);

// The help text, without clearing the screen. Returns 0.
int16_t HELP();

// Clears the screen and prints the banner. Returns 0.
int16_t OWNERSHIP();

}  // namespace voran
