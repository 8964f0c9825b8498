// The census step on its own: what it leaves in the program-wide variables,
// GTMDIR.BBS closed on every way out, and a count that cannot wrap.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/voran/host_fixture.h"
#include "voran/census.h"
#include "voran/state.h"

namespace {

using voran_test::error_line;
using voran_test::HostTest;

class CensusTest : public HostTest {
 protected:
  CensusTest() {
    voran::reset_state();
    voran::set_text(voran::GTPATH, "C:\\GT\\");
    voran::set_text(voran::TOTNAME, "JOHN SMITH");
    voran::set_text(voran::LEVEL, "T");
    voran::CALLER_NO = 1001;
    area("a", {{"JOHN SMITH", 'T', 1001}});
  }
};

TEST_F(CensusTest, FieldsOfTheLastPublicLine) {
  const std::string rest = std::string(85, 'r');
  host_file("gtmdir.bbs", "~ ^C:\\MSG\\A " + rest + "\r\n=T <C:\\MSG\\A\r\nT %PRIVATE Private\r\n");
  EXPECT_EQ(code_of(voran::CHECK_EACH_MSG_AREA), -1);
  EXPECT_EQ(voran::MSGBASES_ACCESSED, 2);
  EXPECT_STREQ(voran::GTMDIR, "C:\\GT\\GTMDIR.BBS");
  EXPECT_STREQ(voran::GTMDIR_ACCESS, "=T");
  EXPECT_STREQ(voran::GTMDIR_PATH, "<C:\\MSG\\A");
  EXPECT_STREQ(voran::GTMDIR_REST, "");  // the second line has none
  EXPECT_STREQ(voran::MSG_BASE, "C:\\MSG\\A\\");

  host_file("gtmdir.bbs", "~ ^C:\\MSG\\A " + rest + "\r\n");
  EXPECT_EQ(code_of(voran::CHECK_EACH_MSG_AREA), -1);
  EXPECT_EQ(voran::GTMDIR_REST, rest.substr(0, 79));  // cut: it is never used
  EXPECT_EQ(voran::FPTR, nullptr);
  EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));
}

// Every way the census ends the run closes what it opened.
TEST_F(CensusTest, EndsTheRunWithItsFilesClosed) {
  const std::string lines[] = {"~ ^C:\\MSG\\A One\r\n~ ^C:\\MSG\\NONE Missing\r\n~ ^C:\\MSG\\A One\r\n",
                               "~ ^C:\\MSG\\A One\r\n~~~ ^C:\\MSG\\A One\r\n"};
  for (const std::string& gtmdir : lines) {
    host_file("gtmdir.bbs", gtmdir);
    voran::MSGBASES_ACCESSED = 0;
    int opens = env.calls(Call::Open), closes = env.calls(Call::Close);
    EXPECT_EQ(code_of(voran::CHECK_EACH_MSG_AREA), 99);
    EXPECT_EQ(voran::MSGBASES_ACCESSED, 1);  // the lines after it are not read
    EXPECT_EQ(voran::FPTR, nullptr);
    // A missing area's two failed opens (its .IDX and .CTL), and the third
    // that tells the sysop why, are the only ones without their close.
    int unmatched = (env.calls(Call::Open) - opens) - (env.calls(Call::Close) - closes);
    EXPECT_EQ(unmatched, gtmdir.find("NONE") != std::string::npos ? 3 : 0);
  }
  EXPECT_EQ(env.out.rfind(error_line("Can not open =>", "C:\\MSG\\NONE\\\\USER_MSG.CTL"), 0), 0u);
}

// An area whose database cannot be read ends the run rather than count short,
// which could move the caller down.
TEST_F(CensusTest, AnAreaThatCannotBeReadEndsTheRun) {
  voran::set_text(voran::MSG_BASE, "C:\\MSG\\A\\");
  int opens = env.calls(Call::Open), closes = env.calls(Call::Close);
  env.fail(Call::Read, 1, dos::ERR_IO, -1);
  EXPECT_EQ(code_of(voran::READ_USER_MSG_CTL), 99);
  env.fail(Call::Read, 0);
  EXPECT_EQ(voran::MSGBASES_ACCESSED, 0);
  EXPECT_NE(env.out.find("\nVORAN: Dram READ error in C:\\MSG\\A\\\\USER_MSG.CTL\a\n\n"), std::string::npos)
      << env.out;
  EXPECT_EQ(env.calls(Call::Open) - opens, env.calls(Call::Close) - closes);
}

// An area's data file cut short in the caller's record is an error too,
// explained as what it is, whatever an earlier call of the run left as the
// last error.
TEST_F(CensusTest, AnAreaCutShortInTheCallersRecordEndsTheRun) {
  voran::set_text(voran::MSG_BASE, "C:\\MSG\\A\\");
  std::string ctl = dir.file("c/msg/a/USER_MSG.CTL");
  testing_support::write_file(ctl, testing_support::read_file(ctl).substr(0, 16 + 10));
  dos::set_error(dos::ERR_NOENT);
  EXPECT_EQ(code_of(voran::READ_USER_MSG_CTL), 99);
  EXPECT_EQ(voran::MSGBASES_ACCESSED, 0);
  EXPECT_NE(env.out.find("\nVORAN: Dram READ error in C:\\MSG\\A\\\\USER_MSG.CTL\a\n\n"), std::string::npos)
      << env.out;
  EXPECT_NE(env.console.find("a record cut short by the end of the file"), std::string::npos) << env.console;
}

TEST_F(CensusTest, CountStopsAtItsLargestValue) {
  voran::set_text(voran::MSG_BASE, "C:\\MSG\\A\\");
  voran::MSGBASES_ACCESSED = INT16_MAX - 1;
  for (int i = 0; i < 3; ++i) voran::READ_USER_MSG_CTL();
  EXPECT_EQ(voran::MSGBASES_ACCESSED, INT16_MAX);
}

}  // namespace
