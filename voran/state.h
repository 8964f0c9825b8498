// The updater's program-wide state, and the one way a step ends the run.
//
// Every step of a run reads and sets these fixed-size variables; texts are
// zero-terminated, and each array holds its stated width plus the zero.
// reset_state() puts them back as a new process would have them, so that
// several runs in one process are independent (MAIN calls it first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dos/dos.h"

namespace voran {

// The console bell, sent through each %c of the error messages.
inline constexpr char BEL = 7;

// Command line.
extern int16_t PARM_A;            // 1 once /A was given
extern int16_t PARM_C;            // 1 once /C was given
extern int16_t PARM_C_COUNT;      // the n of /Cn, 1 to 9: the trigger
extern char FORCE_LEVELS[20 + 1]; // the /A level pairs, an even count
extern int16_t PARM_N;            // 1 once /N was given: manual mode
extern char PARMN_NAME[30 + 1];   // the /N name, '_' for the blank

// Directories and file names. A normalised GTPATH has at most 69 characters,
// LANPATH and DEFAULT_LOG_PATH at most 70, so the names built on them fit.
extern char GTPATH[79 + 1];
extern const char* CNFPTR;        // the GT.CNF key being looked up
extern char LANPATH[79 + 1];      // directory of USER.CTL
extern char DEFAULT_LOG_PATH[79 + 1];
extern char VORAN_LOG[79 + 1];    // full name of the activity log

// The run's date.
extern int32_t TNOW;
extern dos::LocalTime TMNOW;
extern char MMDDYY[9 + 1];        // " 1-05-92", or " 1-05-124" from 2000 on

// Results.
extern int16_t MSGBASES_ACCESSED; // the census count
extern int16_t WANNA_UPDATE_NOW;  // 0 in the first pass over USER.CTL, 1 in the second
extern int16_t ERRORL;            // exit code of a completed run
extern double WORK_DOUBLE;        // scratch for the even/odd tests; the level's position in /A
extern const double TWO;

// The caller's record in USER.CTL, from the first pass, and the move it allows.
extern uint32_t CALLER_NO;        // USER_CALLER_NO: the key of the census
extern char CALLER_LEVEL;         // USER_PRIVEL as first read: the old level
extern const char* FORCEP;        // the level's first place in FORCE_LEVELS
extern uint16_t IX;               // index while scanning FORCE_LEVELS
extern int16_t GOING_UP;          // 1: the level may move up to its partner, 0: down

// Host text files, read one at a time through FPTR into LINE.
extern char LINE[100];
extern dos::TextFile* FPTR;
extern char GTCNF[79 + 1];
extern char GTUSER[79 + 1];
extern char VORAN[79 + 1];
extern char GTMDIR[79 + 1];

// The GTMDIR.BBS line being looked at, and the area it names.
extern char GTMDIR_ACCESS[2 + 1]; // a level, or '=' and a level
extern char GTMDIR_PATH[79 + 1];  // a marker character, then the area's directory
extern char GTMDIR_REST[79 + 1];  // the third field, not used
extern char MSG_BASE[79 + 1];     // the area's directory, ending in '\'

// The caller, from GTUSER.BBS (or /N).
extern char LEVEL[1 + 1];
extern char FNAME[30 + 1];
extern char LNAME[30 + 1];
extern char AUTHORITIES[39 + 1];
extern char DTE[10 + 1];
extern char ANSI[9 + 1];
extern char TOTNAME[30 + 1];      // the caller's full name: the key of every later step

// Locks and the log.
extern int16_t DOSSHARE;          // 1 when byte-range locking works here
extern const char* const SHARE_TEST;  // the probe file, in the current directory
extern char LOGLINE[99 + 1];      // the log entry to append
extern int16_t BUFSIZE;           // bytes of LOGLINE written
extern dos::Handle FOLOGH;        // the log's handle while it is written

// Puts every variable above back to its state at program start.
void reset_state();

// Copies src into a fixed text when it fits; false (dst unchanged) when not.
template <size_t N>
bool set_text(char (&dst)[N], const char* src) {
  size_t n = std::strlen(src);
  if (n >= N) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

// dst = a followed by b, when that fits; false (dst unchanged) when not.
template <size_t N>
bool set_joined(char (&dst)[N], const char* a, const char* b) {
  size_t na = std::strlen(a), nb = std::strlen(b);
  if (na + nb >= N) return false;
  std::memmove(dst, a, na);
  std::memcpy(dst + na, b, nb + 1);
  return true;
}

// Ending the run. A step that ends the run throws RunEnd with the exit
// code; MAIN catches it and returns the code, and main() alone ends the
// process. A step closes its own files before it ends the run.
struct RunEnd {
  int code;
};
[[noreturn]] void end_run(int code);

}  // namespace voran
