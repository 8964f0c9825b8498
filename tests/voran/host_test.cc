// The host's text files: GT.CNF entries, the caller from GTUSER.BBS (and
// /N), the exemption list VORAN.CTL.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/voran/host_fixture.h"
#include "voran/host.h"
#include "voran/state.h"

namespace {

using voran_test::error_line;
using voran_test::HostTest;
using voran_test::refusal;

class HostFilesTest : public HostTest {
 protected:
  HostFilesTest() {
    voran::reset_state();
    voran::set_text(voran::GTPATH, "C:\\GT\\");
  }
  // The value of key in GT.CNF, or nullopt when it has no entry.
  std::optional<std::string> lookup(const char* key) {
    const char* line = voran::SCAN_CNF_FOR(key);
    if (line == nullptr) return std::nullopt;
    return std::string(voran::cnf_entry_value(line));
  }
};

TEST_F(HostFilesTest, CnfEntries) {
  struct Case {
    std::string cnf;
    const char* key;
    std::optional<std::string> value;
  };
  const std::string long_piece = "XX" + std::string(97, 'a');  // 99 characters: one piece
  const Case cases[] = {
      {"LR C:\\LAN\n", "LR", "C:\\LAN"},
      {"LR=C:\\LAN\n", "LR", "C:\\LAN"},      // the third character is skipped, whatever it is
      {"LRX C:\\LAN\n", "LR", " C:\\LAN"},    // an LR entry whose value begins with a blank
      {"lr C:\\LAN\n", "LR", std::nullopt},  // keys are compared exactly
      {"LR C:\\ONE\nLR C:\\TWO\n", "LR", "C:\\ONE"},
      {"LR\n", "LR", ""},
      {"LR \n", "LR", ""},
      {"LR", "LR", ""},
      {"LR C:\\LAN  \n", "LR", "C:\\LAN  "},  // not trimmed
      {"AA x\r\nLR C:\\LAN\r\nLO D:\\LOG\r\n", "LO", "D:\\LOG"},
      {"AA x\nLR C:\\LAN\nLO D:\\LOG\n", "LO", "D:\\LOG"},
      {"LR C:\\LAN", "LR", "C:\\LAN"},  // no final line break
      {long_piece + "LR D:\\X\n", "LR", "D:\\X"},  // the rest of an over-long line is a line of its own
      {"AA\n\x1aLR C:\\LAN\n", "LR", std::nullopt},  // Ctrl-Z ends the file
      {"", "LO", std::nullopt},
  };
  for (const Case& c : cases) {
    host_file("gt.cnf", c.cnf);
    EXPECT_EQ(lookup(c.key), c.value) << c.cnf;
  }
  EXPECT_STREQ(voran::GTCNF, "C:\\GT\\GT.CNF");
  EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));
  EXPECT_EQ(voran::FPTR, nullptr);
}

// While a CnfReadOnce lives, every lookup answers as a reading of its own
// would, from one open of GT.CNF; once it is gone, each lookup reads again.
TEST_F(HostFilesTest, OneReadingOfGtCnfAnswersEveryLookupAsItsOwnWould) {
  const std::string long_piece = "XX" + std::string(97, 'a');
  const char* const keys[] = {"LO", "LR", "BN", "LO", "ZZ"};
  const std::string cnfs[] = {
      "LR C:\\LAN\r\nLO C:\\GT\\LOGS\r\nBN The Board\r\n",
      "LO first\nLR C:\\ONE\nLR C:\\TWO\nLO second\n",
      long_piece + "LR D:\\X\nLO\n",  // a piece of an over-long line tested as a line
      "AA\n\x1aLR C:\\LAN\n",           // Ctrl-Z ends the file
      "LR C:\\LAN",                       // no final line break
      "",
  };
  voran_test::Hooks hooks;
  int cnf_opens = 0;
  hooks.before_open = [&](const char* path) { cnf_opens += std::string(path) == "C:\\GT\\GT.CNF"; };
  for (const std::string& cnf : cnfs) {
    host_file("gt.cnf", cnf);
    std::vector<std::optional<std::string>> each;
    for (const char* key : keys) each.push_back(lookup(key));
    cnf_opens = 0;
    {
      voran::CnfReadOnce once;
      for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(lookup(keys[i]), each[i]) << cnf << keys[i];
    }
    EXPECT_EQ(cnf_opens, 1) << cnf;
    EXPECT_EQ(voran::FPTR, nullptr);
  }
  host_file("gt.cnf", "LR C:\\NEW\n");
  EXPECT_EQ(lookup("LR"), "C:\\NEW");
  EXPECT_EQ(cnf_opens, 2);
  EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));
}

TEST_F(HostFilesTest, MissingCnf) {
  remove_host_file("gt.cnf");
  EXPECT_EQ(code_of([] { voran::SCAN_CNF_FOR("LR"); }), 99);
  EXPECT_EQ(env.out, error_line("Can not open =>", "C:\\GT\\GT.CNF"));
  env.out.clear();
  EXPECT_EQ(code_of([] {
              voran::CnfReadOnce once;
              voran::SCAN_CNF_FOR("LR");
            }),
            99);
  EXPECT_EQ(env.out, error_line("Can not open =>", "C:\\GT\\GT.CNF"));
}

TEST_F(HostFilesTest, CurrentCaller) {
  for (const char* user : {"T JOHN SMITH ABC 2400,9600 ANSI\r\n",
                           "T\r\nJOHN\r\n  SMITH\tABC\r\n2400,9600\nANSI",
                           "T JOHN SMITH ABC 2400 ANSI and more words\n"}) {
    host_file("gtuser.bbs", user);
    env.out.clear();
    EXPECT_EQ(code_of(voran::READ_GTUSER), -1) << user;
    EXPECT_EQ(env.out, "");
    EXPECT_STREQ(voran::LEVEL, "T");
    EXPECT_STREQ(voran::FNAME, "JOHN");
    EXPECT_STREQ(voran::LNAME, "SMITH");
    EXPECT_STREQ(voran::AUTHORITIES, "ABC");
    EXPECT_STREQ(voran::ANSI, "ANSI");
    EXPECT_STREQ(voran::TOTNAME, "JOHN SMITH");
  }
  EXPECT_STREQ(voran::GTUSER, "C:\\GT\\GTUSER.BBS");
  EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));
}

TEST_F(HostFilesTest, ManualModeTakesTheNameFromN) {
  voran::PARM_N = 1;
  voran::set_text(voran::PARMN_NAME, "Mary_Ann_Smith");
  EXPECT_EQ(code_of(voran::READ_GTUSER), -1);
  EXPECT_STREQ(voran::TOTNAME, "Mary Ann_Smith");  // only the first '_'
  EXPECT_STREQ(voran::LEVEL, "T");                 // the file is read all the same

  // Neither a missing file nor a short one stops a manual run.
  for (bool present : {false, true}) {
    if (present) host_file("gtuser.bbs", "T JOHN\n");
    else remove_host_file("gtuser.bbs");
    voran::set_text(voran::PARMN_NAME, "Dale_Harker");
    EXPECT_EQ(code_of(voran::READ_GTUSER), -1);
    EXPECT_STREQ(voran::TOTNAME, "Dale Harker");
    EXPECT_EQ(env.out, "");
  }
}

TEST_F(HostFilesTest, BadGtuserIsRefused) {
  const std::string file = "C:\\GT\\GTUSER.BBS";
  struct Case {
    std::optional<std::string> bytes;  // nullopt: no file
    std::string out;
  };
  const std::string name15 = std::string(15, 'F'), name31 = std::string(31, 'L');
  const std::string too_long = refusal("The caller's name in " + file + " is longer than 30 characters.");
  const Case cases[] = {
      {std::nullopt, error_line("Can not open =>", file)},
      {"", refusal(file + " does not hold the six words of a caller.")},
      {"T JOHN SMITH ABC 2400\n", refusal(file + " does not hold the six words of a caller.")},
      {"T " + name31 + " SMITH ABC 2400 ANSI\n", too_long},
      {"T JOHN " + name31 + " ABC 2400 ANSI\n", too_long},
      {"T " + name15 + " " + name15 + "X ABC 2400 ANSI\n", too_long},
  };
  for (const Case& c : cases) {
    if (c.bytes) host_file("gtuser.bbs", *c.bytes);
    else remove_host_file("gtuser.bbs");
    env.out.clear();
    EXPECT_EQ(code_of(voran::READ_GTUSER), 99) << c.out;
    EXPECT_EQ(env.out, c.out);
    EXPECT_STREQ(voran::TOTNAME, "");
  }
  EXPECT_EQ(env.calls(Call::Open) - env.calls(Call::Close), 1);  // only the failed open is unmatched

  // Thirty characters in all is the most a name can have.
  host_file("gtuser.bbs", "T " + name15 + " " + std::string(14, 'L') + " ABC 2400 ANSI\n");
  EXPECT_EQ(code_of(voran::READ_GTUSER), -1);
  EXPECT_EQ(std::string(voran::TOTNAME).size(), 30u);
}

// A word that nothing uses, or whose value is replaced before use (the
// level), is cut to its field: fast modems write a DTE word longer than its
// ten characters, and the run must go on.
TEST_F(HostFilesTest, OverLongWordsBesidesTheNameAreCut) {
  struct Case { std::string bytes, level, authorities, dte, ansi; };
  const Case cases[] = {
      {"T JOHN SMITH ABCDEFGH 14400,14400 ANSI\r\n", "T", "ABCDEFGH", "14400,1440", "ANSI"},
      {"TT JOHN SMITH ABC 2400 ANSI\n", "T", "ABC", "2400", "ANSI"},
      {"T JOHN SMITH " + std::string(40, 'A') + " 2400 ANSI-BBS-X\n", "T", std::string(39, 'A'), "2400",
       "ANSI-BBS-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    host_file("gtuser.bbs", c.bytes);
    env.out.clear();
    EXPECT_EQ(code_of(voran::READ_GTUSER), -1);
    EXPECT_EQ(env.out, "");
    EXPECT_EQ(voran::LEVEL, c.level);
    EXPECT_EQ(voran::AUTHORITIES, c.authorities);
    EXPECT_EQ(voran::DTE, c.dte);
    EXPECT_EQ(voran::ANSI, c.ansi);
    EXPECT_STREQ(voran::TOTNAME, "JOHN SMITH");
  }
  EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));

  // With /N the name words are not used either.
  host_file("gtuser.bbs", "T " + std::string(31, 'F') + " SMITH ABC 2400 ANSI\n");
  voran::PARM_N = 1;
  voran::set_text(voran::PARMN_NAME, "Dale_Harker");
  EXPECT_EQ(code_of(voran::READ_GTUSER), -1);
  EXPECT_STREQ(voran::TOTNAME, "Dale Harker");
}

TEST_F(HostFilesTest, Exemptions) {
  const std::string nil = "\nVORAN: JOHN SMITH found in VORAN.CTL.  Nil change.\n\n";
  struct Case {
    std::optional<std::string> ctl;
    bool exempt;
  };
  const Case cases[] = {
      {"SYSOP JOHN SMITH\r\n", true},
      {"JOHN SMITHSON\r\n", true},  // part of a longer name counts
      {"john smith\r\n", false},
      {"ALICE\r\nBOB\r\nJOHN SMITH", true},  // last line without a line break
      {"JOHN\r\nSMITH\r\n", false},
      {"", false},
      {"\x1aJOHN SMITH\r\n", false},
      {std::nullopt, false},
  };
  voran::set_text(voran::TOTNAME, "JOHN SMITH");
  for (const Case& c : cases) {
    if (c.ctl) host_file("voran.ctl", *c.ctl);
    else remove_host_file("voran.ctl");
    env.out.clear();
    EXPECT_EQ(code_of(voran::SCAN_VORAN), c.exempt ? 0 : -1) << c.ctl.value_or("(none)");
    EXPECT_EQ(env.out, c.exempt ? nil : "");
  }
  EXPECT_STREQ(voran::VORAN, "C:\\GT\\VORAN.CTL");
  EXPECT_EQ(env.calls(Call::Open) - env.calls(Call::Close), 1);  // only the failed open is unmatched
}

TEST_F(HostTest, ExemptCallerEndsTheRunWithNothingWritten) {
  host_file("voran.ctl", "JOHN SMITH\r\n");
  EXPECT_EQ(run({"/C5", "/ATN"}), 0);
  EXPECT_EQ(env.out, "\nVORAN: JOHN SMITH found in VORAN.CTL.  Nil change.\n\n");
  EXPECT_EQ(env.calls(Call::Write), 0);

  // In manual mode the /N name is looked up: not listed, the run goes on
  // (to USER.CTL, which does not hold her).
  env.out.clear();
  EXPECT_EQ(run({"/C5", "/ATN", "/NJANE_DOE"}), 99);
  EXPECT_EQ(env.out, refusal("Dram READ error. Maybe JANE DOE is not in USER.CTL"));
  env.out.clear();
  host_file("voran.ctl", "JANE DOE\r\n");
  EXPECT_EQ(run({"/C5", "/ATN", "/NJANE_DOE"}), 0);
  EXPECT_EQ(env.out, "\nVORAN: JANE DOE found in VORAN.CTL.  Nil change.\n\n");
}

}  // namespace
