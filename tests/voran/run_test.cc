// The run driver: help path, option scan, GTPATH and the paths taken from
// GT.CNF, the limits of those texts, the date text and the order of a run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/voran/host_fixture.h"
#include "voran/run.h"
#include "voran/state.h"
#include "version.h"

namespace {

using voran_test::BEL;
using voran_test::error_line;
using voran_test::HostTest;
using voran_test::NIL_RUN;
using voran_test::refusal;

const std::string HELP_TEXT =
    "Syntax:  VORAN /Cn /Axy /NCaller_Name                   \n\n"
    "Parameters may be in either case. Use VORAN in your GTLOGOFF.BAT\n\n"
    "/Axy USER.CTL access level. Change access from x to y or from y to x\n"
    "/Cn  n is the number of PUBLIC message bases caller needs to access.\n"
    "/Na  a is the caller name with blanks replaced by '_'.              \n\n"
    "Eg: VORAN /C5 /aTN (If 5 or more PUBLIC message bases have been accessed \n"
    "    and caller is T access level, then change to N. If less than 5 accessed \n"
    "    and caller is N then change to T.)                                      \n"
    "Eg: VORAN /C5 /aTN /NDale_Harker (Same as above for caller Dale Harker.)\n"
    "    The /n is for 'manual' mode. Name is normally taken from GTUSER.BBS.   \n"
    "    The /n will _not_ work with one level names.                           \n"
    "\n"
    "A VORAN.LOG file is written to either GTPATH or the LO entry from GT.CNF \n";

const std::string BANNER =
    "\nAuthor  : Avery J. Quill      *-------*     NET/NODE: 1:555/1234       "
    "\nVersion : 1.1 - GT 15+ LANok  | VORAN |     Modem   : (555) 555-0142   "
    "\nReleased: March 15, 1992      *-------*     Voice   : (555) 555-0199   "
    "\n\n";

const std::string NO_GTPATH = std::string("\nVORAN: Cannot find GTPATH.  Use SET GTPATH= command ") + BEL + " \n\n";
const std::string BOTH = refusal("Both /C and /A must be specified. ");
const std::string C_RANGE = refusal("The n in /Cn must be from 1-9.");
const std::string A_LONG = refusal("The /A can only have 20 alphamerics after it.");
const std::string A_ODD = refusal("The /A option needs an EVEN number of parms.");
const std::string A_TWICE_T = refusal("The level T stands more than once in /A.");
const std::string N_BLANK = refusal("The /N needs '_' to replace blanks in the name.");
const std::string N_LONG = refusal("The /N name can only have 30 characters.");

std::string invalid(const std::string& arg) {
  return "\nVORAN: Invalid Option ==> " + arg + " " + BEL + "\n\n" + HELP_TEXT;
}

using RunTest = HostTest;

TEST_F(RunTest, HelpPathPrintsBannerAndHelpWithoutGtpathOrHostFiles) {
  env.unset_var("GTPATH");
  remove_host_file("gt.cnf");
  for (std::vector<const char*> args : {std::vector<const char*>{}, {"?"}, {"?anything", "/C5"}, {"/?"}, {"-?"},
                                        {"/?", "/C5", "/ATN"}, {"--help"}}) {
    env.out.clear();
    int before = env.clear_screen_calls;
    std::vector<const char*> argv{"voran"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(voran::MAIN(static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_EQ(env.out, BANNER + HELP_TEXT);
    EXPECT_EQ(env.clear_screen_calls, before + 1);  // the screen is cleared before the banner
    EXPECT_EQ(env.out_at_clear.back(), 0u);
  }
  // The probe still runs on this path, and leaves nothing behind.
  EXPECT_EQ(env.calls(Call::Lock), 7);
  EXPECT_FALSE(std::filesystem::exists(dir.file("node/@@$work$.{x}")));
}

TEST_F(RunTest, VersionNeedsNoHost) {
  env.unset_var("GTPATH");
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(env.out, "voran " VORAN_VERSION "\n");
  EXPECT_EQ(env.calls(Call::Open), 0);
}

// A node directory where the probe cannot be created: the run stops with
// a message naming the directory rather than append the log unlocked; the
// help path does not need the probe.
TEST_F(RunTest, ProbeThatCannotBeCreatedStopsTheRun) {
  env.fail(Call::Open, 1, dos::ERR_ACCES);
  EXPECT_EQ(run({"/C5", "/ATN"}), 99);
  EXPECT_EQ(env.out, refusal("Cannot create @@$work$.{x}, the test file of the locks, in " + dir.file("node") +
                             " (Permission denied): run VORAN from a directory it can write."));
  EXPECT_EQ(env.calls(Call::Open), 1);  // nothing of the host was read

  env.fail(Call::Open, 1, dos::ERR_ACCES);
  env.out.clear();
  EXPECT_EQ(run({"?"}), 0);
  EXPECT_EQ(env.out, BANNER + HELP_TEXT);
}

struct ScanCase {
  std::vector<const char*> args;
  std::string out;
  int code;
};

TEST_F(RunTest, OptionScan) {
  const ScanCase cases[] = {
      {{"/C5", "/ATN"}, NIL_RUN, 0},
      {{"-c5", "-aTN"}, NIL_RUN, 0},
      {{"/C5", "/?"}, HELP_TEXT + BOTH, 99},
      {{"/C5", "/?", "/ATN"}, HELP_TEXT + BOTH, 99},  // /? stops the scan too
      {{"/C5", "/ATN", "/?"}, HELP_TEXT + NIL_RUN, 0},
      {{"/C5", "/ATN", "--help"}, invalid("--help") + NIL_RUN, 0},  // the help path only as the first
      {{"/C5", "/ATN", "/X"}, invalid("/X") + NIL_RUN, 0},  // the scan stops after /A and /C
      {{"/X", "/C5", "/ATN"}, invalid("/X") + BOTH, 99},
      {{"C5", "/ATN"}, invalid("C5") + BOTH, 99},
      {{"/", "/C5", "/ATN"}, invalid("/") + BOTH, 99},
      {{"-"}, invalid("-") + BOTH, 99},
      {{"/Q"}, invalid("/Q") + BOTH, 99},
      {{""}, invalid("") + BOTH, 99},
      {{"/C5"}, BOTH, 99},
      {{"/ATN"}, BOTH, 99},
      {{"/C0", "/ATN"}, C_RANGE, 99},
      {{"/C10", "/ATN"}, C_RANGE, 99},
      {{"/C-1", "/ATN"}, C_RANGE, 99},
      {{"/C", "/ATN"}, C_RANGE, 99},
      {{"/C65541", "/ATN"}, C_RANGE, 99},  // not taken as 5 after 16 bits
      {{"/C99999999999999999999", "/ATN"}, C_RANGE, 99},
      {{"/ATNX", "/C5"}, A_ODD, 99},
      {{"/C1", "/ATT"}, A_TWICE_T, 99},  // a move to itself
      {{"/C1", "/ATNNT"}, A_TWICE_T, 99},
      {{"/C1", "/ATNXT"}, A_TWICE_T, 99},
      {{"/C1", "/AABXA"}, refusal("The level A stands more than once in /A."), 99},
      {{"/C1", "/ATNNX"}, refusal("The level N stands more than once in /A."), 99},
      {{"/C1", "/ATNtn"}, NIL_RUN, 0},  // levels are case-sensitive
      {{"/AABCDEFGHIJKLMNOPQRSTU", "/C5"}, A_LONG, 99},
      {{"/C5", "/ATN", "/NDale"}, N_BLANK, 99},
      {{"/C5", "/ATN", "/N"}, N_BLANK, 99},
      {{"/C5", "/ATN", "/NAbcdefghijklmno_pqrstuvwxyzABCD"}, N_LONG, 99},  // 31
  };
  for (const ScanCase& c : cases) {
    env.out.clear();
    std::vector<const char*> argv{"voran"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(voran::MAIN(static_cast<int>(argv.size()), argv.data()), c.code) << label;
    EXPECT_EQ(env.out, c.out) << label;
  }
}

TEST_F(RunTest, OptionValues) {
  // Every run here stops at the exemption test: only the options matter.
  host_file("voran.ctl", "JOHN SMITH\r\nDale Harker\r\nAbcdefghijklmno pqrstuvwxyzABC\r\n");
  ASSERT_EQ(run({"/C5X", "/ATN"}), 0);
  EXPECT_EQ(voran::PARM_C_COUNT, 5);
  EXPECT_STREQ(voran::FORCE_LEVELS, "TN");
  EXPECT_EQ(voran::PARM_N, 0);

  ASSERT_EQ(run({"/c3", "/C7", "/ATN", "/A"}), 0);  // a later /C wins; an empty /A keeps TN
  EXPECT_EQ(voran::PARM_C_COUNT, 7);
  EXPECT_STREQ(voran::FORCE_LEVELS, "TN");

  ASSERT_EQ(run({"/C1", "/A"}), 0);
  EXPECT_EQ(voran::PARM_A, 1);
  EXPECT_STREQ(voran::FORCE_LEVELS, "");

  ASSERT_EQ(run({"/C9", "/atn"}), 0);  // the letters keep their case
  EXPECT_STREQ(voran::FORCE_LEVELS, "tn");

  ASSERT_EQ(run({"/C9", "/AABCDEFGHIJKLMNOPQRST"}), 0);  // 20 letters
  EXPECT_STREQ(voran::FORCE_LEVELS, "ABCDEFGHIJKLMNOPQRST");

  ASSERT_EQ(run({"/C9", "/A XY ZZZ"}), 0);  // the first word of the text
  EXPECT_STREQ(voran::FORCE_LEVELS, "XY");

  ASSERT_EQ(run({"/C5", "/ATN", "/NDale_Harker"}), 0);
  EXPECT_EQ(voran::PARM_N, 1);
  EXPECT_STREQ(voran::TOTNAME, "Dale Harker");

  ASSERT_EQ(run({"/C5", "/ATN", "/NAbcdefghijklmno_pqrstuvwxyzABC"}), 0);  // 30
  EXPECT_STREQ(voran::TOTNAME, "Abcdefghijklmno pqrstuvwxyzABC");

  // Each run starts afresh: nothing of the manual run above is left.
  ASSERT_EQ(run({"/C2", "/AXY"}), 0);
  EXPECT_EQ(voran::PARM_N, 0);
  EXPECT_STREQ(voran::PARMN_NAME, "");
  EXPECT_STREQ(voran::TOTNAME, "JOHN SMITH");
}

TEST_F(RunTest, GtpathIsReportedBeforeAnyOptionError) {
  env.unset_var("GTPATH");
  for (std::vector<const char*> args : {std::vector<const char*>{"/C0"}, {"/C5", "/?"}, {"/C5", "/ATN"}}) {
    env.out.clear();
    std::vector<const char*> argv{"voran"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(voran::MAIN(static_cast<int>(argv.size()), argv.data()), 99);
    EXPECT_EQ(env.out, NO_GTPATH);
  }
  EXPECT_EQ(env.calls(Call::Lock), 3);  // the locking test comes before GTPATH, in every run
}

TEST(ProcessPathname, Normalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\gt", "C:\\GT\\"},   {"C:\\GT\\", "C:\\GT\\"},  {"\\gt", "\\GT\\"},
      {" c:\\gt", "C:\\GT\\"},  {".\\logs", "\\LOGS\\"},   {"", ""},
      {"c:\\gt\n", "C:\\GT\\"}, {"\n", "\\"},              {"1", "\\"},
      {"..\\x", ".\\X\\"},      {"d:\\lan\\ ", "D:\\LAN\\ \\"},
      {"z:\\abcdefghijklmnopqrstuvwxyz@[`{", "Z:\\ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{\\"},  // every letter, and only those
  };
  for (const auto& [in, want] : cases) {
    char p[80];
    std::snprintf(p, sizeof p, "%s", in);
    voran::PROCESS_PATHNAME(p);
    EXPECT_STREQ(p, want) << in;
  }
}

TEST(Delete, RemovesOrCuts) {
  struct Case {
    const char* in;
    int16_t start, size;
    const char* want;
  };
  const Case cases[] = {
      {"abc", 1, 1, "bc"}, {"abc", 2, 1, "ac"}, {"abc", 3, 1, "ab"}, {"abc", 2, 5, "a"}, {"abc", 1, 3, ""}, {"", 1, 1, ""},
  };
  for (const Case& c : cases) {
    char t[8];
    std::snprintf(t, sizeof t, "%s", c.in);
    voran::DELETE(t, c.start, c.size);
    EXPECT_STREQ(t, c.want) << c.in << " " << c.start << " " << c.size;
  }
}

struct PathCase {
  std::string gtpath;
  std::string cnf;
  std::string gtcnf, lanpath, log;
};

const std::string EXEMPT = "\nVORAN: JOHN SMITH found in VORAN.CTL.  Nil change.\n\n";

TEST_F(RunTest, PathsFromGtpathAndGtCnf) {
  host_file("voran.ctl", "JOHN SMITH\r\n");  // the run stops once the paths are known
  const PathCase cases[] = {
      {"c:\\gt", "LR d:\\lan\nLO c:\\gt\\logs\n", "C:\\GT\\GT.CNF", "d:\\lan", "C:\\GT\\LOGS\\VORAN.LOG"},
      {"C:\\GT\\", "LR D:\\LAN\\\r\nLO \\logs\r\n", "C:\\GT\\GT.CNF", "D:\\LAN\\", "\\LOGS\\VORAN.LOG"},
      {"c:\\gt", "LR \\lan\nLO\n", "C:\\GT\\GT.CNF", "C:\\GT\\", "VORAN.LOG"},
      {"c:\\gt", "LR 1:\\lan\n", "C:\\GT\\GT.CNF", "C:\\GT\\", "VORAN.LOG"},
      {"c:\\gt", "LR\n", "C:\\GT\\GT.CNF", "C:\\GT\\", "VORAN.LOG"},
      {"c:\\gt", "XX nothing here\n", "C:\\GT\\GT.CNF", "C:\\GT\\", "VORAN.LOG"},  // no LR, no LO entry
  };
  for (const PathCase& c : cases) {
    env.set_var("GTPATH", c.gtpath);
    host_file("gt.cnf", c.cnf);
    env.out.clear();
    EXPECT_EQ(run({"/C5", "/ATN"}), 0) << c.cnf;
    EXPECT_EQ(env.out, EXEMPT) << c.cnf;
    EXPECT_STREQ(voran::GTCNF, c.gtcnf.c_str()) << c.cnf;
    EXPECT_STREQ(voran::LANPATH, c.lanpath.c_str()) << c.cnf;
    EXPECT_STREQ(voran::VORAN_LOG, c.log.c_str()) << c.cnf;
  }
}

TEST_F(RunTest, MissingGtCnf) {
  remove_host_file("gt.cnf");
  EXPECT_EQ(run({"/C5", "/ATN"}), 99);
  EXPECT_EQ(env.out, error_line("Can not open =>", "C:\\GT\\GT.CNF"));
  EXPECT_EQ(env.calls(Call::Open) - env.calls(Call::Close), 1);  // only the failed open is unmatched
}

// The texts later names are built on are refused past their limits, and
// accepted at them (a 69-character GTPATH then fails only to find GT.CNF).
TEST_F(RunTest, PathLimits) {
  std::string dir69 = "C:\\" + std::string(65, 'D') + "\\";  // 69 once normalised
  std::string dir70 = "C:\\" + std::string(66, 'D') + "\\";
  env.set_var("GTPATH", dir69);
  EXPECT_EQ(run({"/C5", "/ATN"}), 99);
  EXPECT_EQ(env.out, error_line("Can not open =>", dir69 + "GT.CNF"));

  for (const std::string& v : {dir70, dir70.substr(0, 69), std::string(120, 'x')}) {
    env.set_var("GTPATH", v);  // 69 characters without the '\' that normalising adds
    env.out.clear();
    EXPECT_EQ(run({"/C5", "/ATN"}), 99);
    EXPECT_EQ(env.out, refusal("GTPATH is longer than 69 characters."));
    EXPECT_STREQ(voran::GTPATH, "");
  }

  env.set_var("GTPATH", "C:\\GT");
  host_file("voran.ctl", "JOHN SMITH\r\n");  // the runs that pass stop once the paths are known
  const std::string lr70 = "LR D:" + std::string(68, 'L') + "\n";
  const std::string lr71 = "LR D:" + std::string(69, 'L') + "\n";
  const std::string lo70 = "LO D:" + std::string(67, 'O') + "\n";  // + '\'
  const std::string lo71 = "LO D:" + std::string(68, 'O') + "\n";
  host_file("gt.cnf", lr70 + lo70);
  env.out.clear();
  EXPECT_EQ(run({"/C5", "/ATN"}), 0);
  EXPECT_EQ(std::string(voran::LANPATH).size(), 70u);
  EXPECT_EQ(std::string(voran::DEFAULT_LOG_PATH).size(), 70u);
  EXPECT_EQ(std::string(voran::VORAN_LOG), std::string(voran::DEFAULT_LOG_PATH) + "VORAN.LOG");

  host_file("gt.cnf", lr71 + lo70);
  env.out.clear();
  EXPECT_EQ(run({"/C5", "/ATN"}), 99);
  EXPECT_EQ(env.out, refusal("The LR entry of C:\\GT\\GT.CNF is longer than 70 characters."));

  for (const std::string& lo : {lo71, "LO " + std::string(95, 'o') + "\n"}) {
    host_file("gt.cnf", lr70 + lo);
    env.out.clear();
    EXPECT_EQ(run({"/C5", "/ATN"}), 99);
    EXPECT_EQ(env.out, refusal("The LO entry of C:\\GT\\GT.CNF is longer than 70 characters."));
  }
  // An LR value that is not taken is not measured.
  host_file("gt.cnf", "LR \\" + std::string(90, 'x') + "\n");
  env.out.clear();
  EXPECT_EQ(run({"/C5", "/ATN"}), 0);
  EXPECT_STREQ(voran::LANPATH, "C:\\GT\\");
}

class DateTest : public HostTest {
 protected:
  DateTest() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    testing_support::set_time_zone("UTC");
  }
  ~DateTest() override { testing_support::set_time_zone(had_tz_ ? saved_tz_ : ""); }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(DateTest, DateText) {
  const std::pair<int32_t, const char*> cases[] = {
      {693662400, "12-25-91"},   // 25 December 1991, noon
      {694612800, " 1-05-92"},   // 5 January 1992
      {946728000, " 1-01-100"},  // 1 January 2000
      {1704456000, " 1-05-124"}, // 5 January 2024
  };
  for (const auto& [t, want] : cases) {
    env.set_time(t);
    ASSERT_EQ(run({"/C5", "/ATN"}), 0);
    EXPECT_EQ(voran::TNOW, t);
    EXPECT_STREQ(voran::MMDDYY, want);
    EXPECT_STREQ(voran::VORAN_LOG, "VORAN.LOG");
  }
}

// A whole run that changes nothing: every step in order, each host file and
// database opened and closed again, nothing written, ERRORL the code.
TEST_F(RunTest, RunGoesThroughTheStepsInOrder) {
  host_file("voran.ctl", "SYSOP\r\n");
  EXPECT_EQ(run({"/C5", "/ATN"}), 0);
  EXPECT_EQ(env.out, NIL_RUN);
  EXPECT_EQ(voran::DOSSHARE, 1);
  EXPECT_STREQ(voran::GTPATH, "C:\\GT\\");
  EXPECT_STREQ(voran::TOTNAME, "JOHN SMITH");
  EXPECT_STREQ(voran::VORAN, "C:\\GT\\VORAN.CTL");
  EXPECT_EQ(voran::CALLER_NO, 1001u);
  EXPECT_EQ(voran::CALLER_LEVEL, 'T');
  EXPECT_STREQ(voran::LEVEL, "T");
  EXPECT_EQ(voran::GOING_UP, 1);
  EXPECT_STREQ(voran::GTMDIR, "C:\\GT\\GTMDIR.BBS");
  EXPECT_EQ(voran::WANNA_UPDATE_NOW, 1);
  EXPECT_EQ(voran::ERRORL, 0);
  EXPECT_EQ(voran::MSGBASES_ACCESSED, 0);
  // probe, GT.CNF once for both lookups, GTUSER.BBS, VORAN.CTL, USER.CTL
  // and USER.IDX in each pass, GTMDIR.BBS
  EXPECT_EQ(env.calls(Call::Open), 9);
  EXPECT_EQ(env.calls(Call::Close), 9);
  EXPECT_EQ(env.calls(Call::Write), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("node/VORAN.LOG")));
}

}  // namespace
