// The census of public message areas: in how many of the areas listed in
// GTMDIR.BBS that the caller's level admits has the caller a live record.
//
// GTMDIR.BBS (in GTPATH) is read in pieces of at most 99 characters, each
// taken as a line; the tail of a longer line is thus a line of its own. A
// line is skipped when it begins with a blank or a vertical tab, is one
// character long, or has fewer than two white-space-separated fields. Its
// fields are the access field (a level, or '=' and a level), the path field
// (a marker, then the area's directory) and a third field, not used. The
// line is a public area when its path field holds '^' or '<'; the area's
// directory is the path field without its first character, plus '\'.
// The caller's level L admits the area when the access field is '=' followed
// by L, or its first character is at least L (signed 8-bit codes; so '='
// admits every level below it, the digits among them).
#pragma once

#include <cstddef>

#include "dos/dos.h"
#include "voran/state.h"

namespace voran {

// Counts into MSGBASES_ACCESSED, area by area in file order (an area listed
// twice counts twice); where dos::reads_side_by_side says so of GTMDIR.BBS,
// with the areas read by child processes first, to the same count,
// messages and exit code. Ends the run with exit code 99, GTMDIR.BBS closed and
// nothing written, when GTMDIR.BBS or an admitted area's database cannot be
// opened, or when a public line's access or path field is longer than its
// variable (2 and 79 characters); a longer third field is cut to its 79.
void CHECK_EACH_MSG_AREA();

// Looks the caller up in the area MSG_BASE: USER_MSG.CTL hashed by TOTNAME,
// matched by CALLER_NO. Adds 1 to MSGBASES_ACCESSED for a live record; a
// deleted record or none is not counted. A database that cannot be opened:
// catalogue entry 1 with "MSG_BASE\USER_MSG.CTL", exit code 99; one that
// cannot be read: "Dram READ error in" that name, exit code 99.
void READ_USER_MSG_CTL();

// The rules of the census for one line and one level, without the run's
// state: the run above and the preview report both read GTMDIR.BBS through
// them.

// Reads GTMDIR.BBS's next piece (at most sizeof LINE - 1 characters) into
// line; line_no counts the file's lines, a long line's pieces sharing its
// number. False at the end of the file.
struct AreaDirectory {
  dos::TextFile* file = nullptr;
  int line_no = 0;
  bool at_line_start = true;
  bool next(char (&line)[sizeof LINE]);
};

// What one piece of GTMDIR.BBS is to the census. For a public area, its
// access field, path field (both within their variables' widths), its third
// field (cut to its width) and the area's directory.
struct AreaLine {
  enum Kind { SKIPPED, PUBLIC_AREA, FIELD_TOO_LONG } kind = SKIPPED;
  int long_field = 0;  // FIELD_TOO_LONG: the field, 1 or 2
  int long_width = 0;  //   and the width of its variable
  char access[sizeof GTMDIR_ACCESS] = "";
  char path[sizeof GTMDIR_PATH] = "";
  char rest[sizeof GTMDIR_REST] = "";
  char directory[sizeof MSG_BASE] = "";
};
AreaLine read_area_line(const char* line);

// Whether the access field admits a caller at level.
bool area_admits(const char* access, char level);

}  // namespace voran
