// The host's text files as the updater reads them, all in GTPATH: GT.CNF
// (the "LR" and "LO" entries), GTUSER.BBS (the caller who has just logged
// off) and VORAN.CTL (the exemption list). Each function opens its file
// through FPTR, reads it from the start into LINE and closes it before it
// returns or ends the run.
#pragma once

namespace voran {

// Looks up the two-letter key CNFPTR in GT.CNF (exact case, characters 1
// and 2 of a line; the first such line wins). Returns LINE holding that
// line without its line break, or nullptr when no line has the key. A GT.CNF
// that cannot be opened: catalogue entry 1 with GTCNF, exit 99.
char* SCAN_CNF_FOR(const char* CNFPTR);

// While one lives, SCAN_CNF_FOR reads GT.CNF once, to its end, at its
// first lookup, and answers that lookup and each later one from the lines
// read then: the answers that lookups each reading GT.CNF from its start
// give when nothing changes it between them, with one open and one reading
// in place of one per lookup (on a network mount each is a listing, a lock
// question and a read from the server). A GT.CNF that cannot be opened ends
// the run at the first lookup, as without it. One at a time.
class CnfReadOnce {
 public:
  CnfReadOnce();
  ~CnfReadOnce();
  CnfReadOnce(const CnfReadOnce&) = delete;
  CnfReadOnce& operator=(const CnfReadOnce&) = delete;
};

// The value of an entry line from SCAN_CNF_FOR: from its fourth character
// on, not trimmed; empty for a shorter line and for no entry (nullptr).
const char* cnf_entry_value(const char* line);

// Reads the first six words of GTUSER.BBS into LEVEL, FNAME, LNAME,
// AUTHORITIES, DTE and ANSI, and sets TOTNAME to "FNAME LNAME", or in manual
// mode (PARM_N) to PARMN_NAME with its first '_' made a blank. Words 1 and
// 4 to 6 longer than their fields are cut to them. Exit 99, with a message,
// for a GTUSER.BBS that cannot be opened or holds fewer than six words (both
// tolerated in manual mode), or whose first and last name make a full name
// longer than 30 characters.
void READ_GTUSER();

// Returns when TOTNAME occurs in no line of VORAN.CTL (or there is no
// VORAN.CTL); when it occurs, prints the "Nil change" message and ends the
// run with exit code 0.
void SCAN_VORAN();

// The exemption rule for one piece of VORAN.CTL (as read into LINE, at most
// 99 characters): its line break dropped in place, whether it holds name.
// SCAN_VORAN and the preview report both test through it.
bool exemption_names(char* line, const char* name);

}  // namespace voran
