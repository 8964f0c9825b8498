// voran-report: what VORAN would do to every caller at the next logoff.
#pragma once

#include <ostream>

namespace voran_report {

// One run of the program over its arguments (argv[0] not examined): the
// report on out, messages on err. Returns the exit status: 0 done, 2 a bad
// command line, 3 the host could not be read (or no run of VORAN could
// succeed on it) or the report could not be written.
int run_report(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

}  // namespace voran_report
