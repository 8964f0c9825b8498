// A host laid out on disk for the report's tests, its databases written by
// the tests' own raw-byte writer: GT.CNF, GTMDIR.BBS and VORAN.CTL in C:\GT,
// USER.CTL/IDX in C:\LAN, each area's USER_MSG.CTL/IDX in C:\MSG\<name>.
// The report is run in-process with the host as drive C:.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"
#include "tests/voran/raw_db.h"
#include "voran/report/report.h"

namespace report_test {

struct Host {
  testing_support::TempDir dir;
  std::string c() const { return dir.file("c"); }
  // A path under c(), "/" between its names.
  std::string c(const std::string& rest) const { return dir.file("c" + rest); }

  Host() {
    std::filesystem::create_directories(c() + "/GT/LOGS");
    std::filesystem::create_directories(c() + "/LAN");
    testing_support::write_file(c() + "/GT/GT.CNF", "LR C:\\LAN\r\nLO C:\\GT\\LOGS\r\n");
  }
  void directory(const std::string& text) const { testing_support::write_file(c() + "/GT/GTMDIR.BBS", text); }
  void exemptions(const std::string& text) const { testing_support::write_file(c() + "/GT/VORAN.CTL", text); }
  std::string area_dir(const std::string& name) const { return c() + "/MSG/" + name; }
};

struct Result {
  int status = -1;
  std::string out, err;
};

// The report over host, in this process, with its drive and GTPATH given
// through env (a FakeEnv the caller installed).
inline Result run_report(testing_support::FakeEnv& env, const Host& host, std::vector<std::string> args) {
  env.set_var("DOS_DRIVE_C", host.c());
  env.set_var("GTPATH", "C:\\GT");
  std::vector<const char*> argv{"voran-report"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Result r;
  r.status = voran_report::run_report(static_cast<int>(argv.size()), argv.data(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace report_test
