// The built program, run as the logoff batch file runs it: the exit code
// and the bytes on standard output, in a separate process with its own
// environment and current directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"
#include "tests/voran/raw_db.h"
#include "tests/voran/subprocess.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;
using voran_test::Outcome;
using voran_test::run_voran;

// Each test runs the built program through run() against host files that the fixture's constructor
// lays down in a temporary directory, then compares exit code and output. The files are fresh for
// each test but persist within one, so the runs in ExitCodesAndMessages depend on their order.
constexpr char BEL = 7;

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    std::filesystem::create_directories(dir.file("c/gt"));
    std::filesystem::create_directories(dir.file("node"));
    // With drive C mapped to c, LR's C:\LAN must stay the directory given to write_users below.
    write_file(dir.file("c/gt/GT.CNF"), "LR C:\\LAN\r\nLO C:\\GT\r\n");
    write_file(dir.file("c/gt/GTUSER.BBS"), "T JOHN SMITH ABC 2400 ANSI\r\n");
    write_file(dir.file("c/gt/GTMDIR.BBS"), "");
    voran_test::write_users(dir.file("c/lan"), {{"JOHN SMITH", 'T', 1001}});
  }
  Outcome run(const std::vector<std::string>& args, bool with_gtpath = true) {
    std::vector<std::string> env{"DOS_DRIVE_C=" + dir.file("c")};
    // The program upper-cases this path and adds the final backslash: the last error line shows
    // C:\GT\GT.CNF.
    if (with_gtpath) env.push_back("GTPATH=c:\\gt");
    return run_voran(args, env, dir.file("node"));
  }
  bool node_dir_empty() const { return std::filesystem::is_empty(dir.file("node")); }

  TempDir dir;
};

TEST_F(ProgramTest, HelpPath) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"?"}, {"/?"}, {"--help"}}) {
    Outcome r = run(args, false);
    EXPECT_EQ(r.code, 0);
    // Searching backwards from position 0 can match only there, so this tests how the output
    // begins.
    EXPECT_EQ(r.out.rfind("\nAuthor  : ", 0), 0u);  // no screen clearing into a pipe
    EXPECT_NE(r.out.find("Syntax:  VORAN /Cn /Axy /NCaller_Name"), std::string::npos);
  }
  EXPECT_TRUE(node_dir_empty());  // the probe file is gone
  Outcome r = run({"--version"}, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("voran ", 0), 0u);
}

TEST_F(ProgramTest, ExitCodesAndMessages) {
  Outcome r = run({"/C5", "/ATN"}, false);
  EXPECT_EQ(r.code, 99);
  EXPECT_EQ(r.out, std::string("\nVORAN: Cannot find GTPATH.  Use SET GTPATH= command ") + BEL + " \n\n");

  r = run({"/C0", "/ATN"});
  EXPECT_EQ(r.code, 99);
  EXPECT_EQ(r.out, std::string("\nVORAN: The n in /Cn must be from 1-9.") + BEL + "\n\n");

  r = run({"/C5", "/ATN"});  // a whole run that changes nothing
  EXPECT_EQ(r.code, 0);
  // He is already at T, and 0 areas fall short of the 5 in /C5, so his level stays.
  EXPECT_EQ(r.out,
            "\nVORAN: Going Up from T to N\n"
            "\nVORAN: JOHN SMITH has accessed 0 Public Message Areas. Nil change.\n\n");

  write_file(dir.file("c/gt/VORAN.CTL"), "SYSOP JOHN SMITH\r\n");
  r = run({"/C5", "/ATN"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\nVORAN: JOHN SMITH found in VORAN.CTL.  Nil change.\n\n");

  // VORAN.CTL still lists the caller, yet the run ends with 99: a missing GT.CNF stops it before
  // the exemption can count.
  std::filesystem::remove(dir.file("c/gt/GT.CNF"));
  r = run({"/C5", "/ATN"});
  EXPECT_EQ(r.code, 99);
  EXPECT_EQ(r.out, std::string("  VORAN: Can not open => C:\\GT\\GT.CNF ") + BEL + "\n");
  EXPECT_TRUE(node_dir_empty());
}

}  // namespace
