// The access-level decision: the two passes over the caller's record in
// USER.CTL around the census, and the rewrite of its level.
//
// The first pass takes the caller's number and level from the record and
// finds the level in the /A pairs, which fixes the one move it may make: up
// to the next character (odd position) or down to the one before (even). The
// second pass reads the record afresh, moves the level when the census count
// and the direction call for it, writes the record back in place, prints the
// outcome and appends the log line.
#pragma once

#include <cstdint>

#include "dram/dram.h"

namespace voran {

// One pass over USER.CTL (in LANPATH), keyed by TOTNAME; WANNA_UPDATE_NOW
// says which. Returns only on success; every failure prints its message and
// ends the run with exit code 99, nothing written, except a failed append of
// the log line, which comes after the record has been rewritten.
//  First pass: EXTRACT_USER_CTL_INFO and DO_FORCE_PROCESSING.
//  Second pass: by MSGBASES_ACCESSED >= PARM_C_COUNT and GOING_UP, either
//  the "Nil change" message, or USER_PRIVEL set to the partner of the level
//  at FORCEP, the 176 bytes written back at the record's place, the change
//  message, ERRORL 1 (up) or 2 (down) and the log line. When a move is due
//  but the record's level is no longer CALLER_LEVEL (another process set it
//  meanwhile), the record is left alone, with a message, and ERRORL stays 0.
//  A seek, write or sync of the record that fails is an error (no log line).
//  On either pass, a read that failed or met the record cut short by the
//  end of the file is "Dram READ error in" USER.CTL's name; "Maybe ... is
//  not in USER.CTL" is kept for a record absent or deleted.
//  With locking on (DOSSHARE), the read and the rewrite hold the engine's
//  data-file lock, so no locking client of USER.CTL comes between them, and
//  release it before the log is appended; a lock that cannot be had (the
//  engine's busy status) is an error, catalogue entry 5.
void READ_USER_CTL();

// Sets CALLER_NO, CALLER_LEVEL and LEVEL from the caller's record: from here
// on the level in USER.CTL, not GTUSER.BBS's, is the caller's.
void EXTRACT_USER_CTL_INFO(const dram::USER_RECORD* UP);

// Sets FORCEP to the first place of LEVEL in FORCE_LEVELS, WORK_DOUBLE to
// that 1-based position and GOING_UP from it (find_move), and prints the
// candidate move (the command line lets no level stand twice in
// FORCE_LEVELS). A level not in /A (or empty): message, exit code 99.
// Returns 0.
int16_t DO_FORCE_PROCESSING();

// The rules of the decision, for one caller, without the run's state: the
// run above and the preview report both decide through them.

// The one move the /A pairs allow a level. place is the level's first place
// in levels, nullptr when the level is not there (or is '\0'); up is true at
// an odd 1-based position (move to the next character), false at an even one
// (to the one before). A level that stands more than once is judged by its
// first place alone, so the move stays within one pair.
struct Move {
  const char* place = nullptr;
  bool up = false;
};
Move find_move(const char* levels, char level);

// The level a found move leads to when the census counted count public areas
// against the /Cn trigger (reached at a count equal to it), or '\0' when the
// level stays.
char moved_level(const Move& move, int count, int trigger);

}  // namespace voran
