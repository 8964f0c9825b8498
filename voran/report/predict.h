// What VORAN would do to every caller: for each live caller record of
// USER.CTL, the outcome of a run of VORAN for that caller at the next logoff,
// decided by VORAN's own rules (voran/decide.h, voran/census.h,
// voran/host.h) over the host as it is now. Nothing is written.
//
// The host is read once: GT.CNF, VORAN.CTL and GTMDIR.BBS through VORAN's
// own steps, USER.CTL and every area that some caller's level admits as a
// whole (voran/report/snapshot.h). Counting is done per area, not per
// caller: the area's index leads from each key it holds (hash code, caller
// number) to the record VORAN's keyed read would find, and the callers with
// that key and a live record there count the area. Where the index leads
// elsewhere than the data file's live records say (a damaged index), the
// index is followed and the difference is named in a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dram/dram.h"
#include "voran/decide.h"

namespace voran_report {

// What the report is asked.
struct Request {
  std::vector<std::string> voran_options;  // /Cn and /Axy, as VORAN takes them
  int sweep_from = 0;                      // --sweep: triggers from..to; 0 none
  int sweep_to = 0;
};

enum class Outcome { UNCHANGED, UP, DOWN, EXEMPT, ERROR, UNDECIDED };

struct CallerPrediction {
  std::string name;       // USER_NAME as stored
  uint32_t record = 0;    // its record number in USER.CTL
  uint32_t number = 0;    // the caller's number, as VORAN's keyed read finds it
  char level = 0;         // the caller's level now
  bool exempt = false;    // named in VORAN.CTL
  bool judged = false;    // reached the decision: areas is the census count
  int areas = 0;
  char new_level = 0;     // '\0' when the level stays
  int exit_code = 0;      // VORAN's: 0, 1 up, 2 down, 99
  Outcome outcome = Outcome::UNDECIDED;
  std::string note;       // why the run would fail, or where the index leads elsewhere
  std::string last_call;  // USER_LAST_DATE as stored (MM-DD-YY); empty when it holds no date
  int days_since = -1;    // days from the last call to the report's day; -1 without one, or after it
  // For the decision.
  dram::INTEGER hash = 0;
  voran::Move move;
};

// A public-area line of GTMDIR.BBS and what the census found there.
struct AreaRow {
  std::string title;      // the line's third field
  std::string directory;  // the area's directory, as VORAN builds it
  std::string access;     // the access field
  std::string levels;     // the judged callers' levels it admits, in order
  bool read = false;      // its database was read (an area no judged level admits is not)
  int records = 0;        // read: the live records of its data file
  int callers = 0;        // read: judged callers whose keyed read finds a live record there
  std::vector<int> counted;  // into Prediction::callers: the judged callers whose count it raises
};

struct Prediction {
  std::string board;      // GT.CNF's BN entry; empty when it has none
  int32_t time = 0;       // when the report was made (dos::time_now)
  std::string gtpath;     // the host's directories, as VORAN takes them
  std::string lanpath;
  int trigger = 0;        // /Cn; 0 when only --sweep was asked
  std::string levels;     // /A
  int sweep_from = 0, sweep_to = 0;
  int public_lines = 0;   // public-area lines of GTMDIR.BBS
  int areas_read = 0;     // area databases read
  std::vector<CallerPrediction> callers;
  std::vector<AreaRow> areas;  // the public-area lines, in file order
  std::vector<std::string> warnings;
};

// A failure of the report as a whole: status 2 for the command line, 3 for
// a host that cannot be read (or on which every run of VORAN would fail).
struct ReportError {
  int status = 0;
  std::string message;
};

// Reads the host and predicts. progress: "area N of M" on the console while
// the areas are read. False with *error set when the report cannot be made.
bool predict(const Request& request, bool progress, Prediction* prediction, ReportError* error);

// The outcome of a judged caller against trigger (its exit code and new level).
void decide(CallerPrediction* caller, int trigger);

// The callers that would move up and down at trigger.
struct Moves {
  int up = 0;
  int down = 0;
};
Moves moves_at(const Prediction& prediction, int trigger);

}  // namespace voran_report
