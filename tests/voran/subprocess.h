// The built program (VORAN_BIN) run as the logoff batch file runs it: a
// separate process with exactly the environment given, in its own current
// directory, its standard output captured.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child.h"

namespace voran_test {

struct Outcome {
  int code = -1;    // the exit code; -1 when the process did not exit
  std::string out;  // everything it wrote to standard output
};

// A started run. Its process waits at the start until released, so that
// several runs can be made to start at the same moment.
using Started = testing_support::Child;

inline Started start_voran(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& cwd) {
  testing_support::Launch how;
  how.env = env;
  how.cwd = cwd;
  how.held = true;
  return testing_support::Child::program(VORAN_BIN, args, how);
}

inline void release(Started& s) { s.release(); }

// Releases the run if it was not, reads its output to the end and waits for it.
inline Outcome finish_voran(Started& s) {
  Outcome r;
  if (!s.started()) return r;
  s.release();
  r.out = s.read_all();
  int code = s.wait();
  r.code = code == testing_support::KILLED ? -1 : code;
  return r;
}

inline Outcome run_voran(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& cwd) {
  Started s = start_voran(args, env, cwd);
  return finish_voran(s);
}

}  // namespace voran_test
