// A whole run of the updater on arbitrary host files: GT.CNF, GTUSER.BBS,
// GTMDIR.BBS and VORAN.CTL come from the input, beside a fixed USER.CTL and
// three areas' USER_MSG.CTL; the command line is one of a few. No input may
// crash the run, read out of bounds, or end it other than through its exit
// codes.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_env.h"
#include "tests/voran/raw_db.h"
#include "voran/run.h"

namespace {

using voran_test::Caller;

const std::vector<Caller> CALLERS = {{"JOHN SMITH", 'T', 1001}, {"DALE HARKER", 'N', 1002},
                                     {"MARY JONES", 'T', 1003, true}};

// The host's fixed part, written once: the databases in C:\LAN and
// C:\MSG\A..C; the node's directory is the current one.
void lay_out_host(const std::string& root) {
  std::filesystem::create_directories(root + "/GT");
  std::filesystem::create_directories(root + "/node");
  for (const char* area : {"A", "B", "C"}) voran_test::write_area(root + "/MSG/" + area, CALLERS);
  if (::chdir((root + "/node").c_str()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::FuzzEnv env;
  static bool laid_out = (lay_out_host(env.dir().path()), true);
  (void)laid_out;
  const std::string gt = env.dir().path() + "/GT/";
  voran_test::write_users(env.dir().path() + "/LAN", CALLERS);  // a run may have changed a level
  fuzzing::Input in(data, size);
  for (const char* name : {"GT.CNF", "GTUSER.BBS", "GTMDIR.BBS", "VORAN.CTL"}) {
    testing_support::write_file(gt + name, in.piece(4096));
  }
  static const char* const lines[][5] = {
      {"voran", "/C1", "/ATN", nullptr},
      {"voran", "/C3", "/AABTN", nullptr},
      {"voran", "/C1", "/ANT", "/NJOHN_SMITH", nullptr},
      {"voran", "/C2", "/ATNTN", "/NDALE_HARKER", nullptr},
  };
  const char* const* argv = lines[in.byte() % 4];
  int argc = 0;
  while (argv[argc] != nullptr) ++argc;
  int code = voran::MAIN(argc, argv);
  if (code != 0 && code != 1 && code != 2 && code != 99) __builtin_trap();
  return 0;
}
