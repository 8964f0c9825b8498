// The census step on its own: what it leaves in the program-wide variables,
// GTMDIR.BBS closed on every way out, and a count that cannot wrap.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

#ifndef _WIN32
// Where the areas are read side by side (children are forks: Linux's), the
// census must count, print and end as the census read in one process does,
// whatever fails where; only the areas of the first slice that did not end
// well, and those after it, are read again here.
class SideBySideTest : public CensusTest {
 protected:
  // Says the areas are read side by side, or not; counts this process's
  // opens of area files; fails reads of the files whose path fails_in says.
  class Areas : public dos::EnvWrapper {
   public:
    Areas() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
    ~Areas() override { dos::set_env(previous_); }
    bool side_by_side = false;
    std::function<bool(const std::string& path)> fails_in;
    int area_opens = 0;
    std::vector<std::string> opened;

    bool reads_side_by_side(const char*) override { return side_by_side; }
    dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
      dos::Handle h = EnvWrapper::open(path, flags, perm);
      std::string p = path;
      if (p.find("USER_MSG") != std::string::npos) ++area_opens;
      if (h > 0) {
        if (opened.size() <= static_cast<size_t>(h)) opened.resize(static_cast<size_t>(h) + 1);
        opened[static_cast<size_t>(h)] = p;
      }
      return h;
    }
    int32_t read(dos::Handle h, void* buf, uint32_t count) override {
      if (fails_in && h > 0 && static_cast<size_t>(h) < opened.size() && fails_in(opened[static_cast<size_t>(h)])) {
        dos::set_error(dos::ERR_IO);
        return -1;
      }
      return EnvWrapper::read(h, buf, count);
    }

   private:
    dos::Env* previous_;
  };

  // 20 admitted areas A00..A19 (six slices of 3, then one of 2): the caller live in every
  // third, deleted in every fifth, absent in the rest; a private line and
  // one the level does not admit between them.
  SideBySideTest() { lay_out(); }
  void lay_out() {
    std::string gtmdir = "T %PRIVATE The sysop's\r\n";
    for (int i = 0; i < 20; ++i) {
      std::string name = "A" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      std::vector<voran_test::Caller> callers{{"MARY JONES", 'T', 1002}};
      if (i % 3 == 0) callers.push_back({"JOHN SMITH", 'T', 1001});
      if (i % 5 == 0) callers.push_back({"JOHN SMITH", 'T', 1001, true});
      area(name, callers);
      gtmdir += "~ ^C:\\MSG\\" + name + " Area\r\n";
      if (i == 7) gtmdir += "0 ^C:\\MSG\\" + name + " Not for T\r\n";
    }
    host_file("gtmdir.bbs", gtmdir);
  }

  struct Outcome {
    int code;
    int count;
    std::string out, console;
    int area_opens;
  };
  Outcome census(bool side_by_side, const std::function<bool(const std::string&)>& fails_in = nullptr) {
    Areas areas;
    areas.side_by_side = side_by_side;
    areas.fails_in = fails_in;
    voran::MSGBASES_ACCESSED = 0;
    env.out.clear();
    env.console.clear();
    int code = code_of(voran::CHECK_EACH_MSG_AREA);
    EXPECT_EQ(voran::FPTR, nullptr);
    return {code, voran::MSGBASES_ACCESSED, env.out, env.console, areas.area_opens};
  }
  void expect_as_read_here(const Outcome& side, const Outcome& here) {
    EXPECT_EQ(side.code, here.code);
    EXPECT_EQ(side.count, here.count);
    EXPECT_EQ(side.out, here.out);
    EXPECT_EQ(side.console, here.console);
  }
};

TEST_F(SideBySideTest, CountsAsOneProcessDoesReadingNoAreaHere) {
  Outcome here = census(false);
  EXPECT_EQ(here.code, -1);
  EXPECT_EQ(here.count, 7);  // A00, A03, ... A18
  EXPECT_EQ(here.area_opens, 2 * 20);
  Outcome side = census(true);
  expect_as_read_here(side, here);
  EXPECT_EQ(side.area_opens, 0);
  // The fields of the last line are left as one process leaves them.
  EXPECT_STREQ(voran::GTMDIR_PATH, "^C:\\MSG\\A19");
  EXPECT_STREQ(voran::MSG_BASE, "C:\\MSG\\A19\\");
}

// A fault in one area while the other slices are read: the same first
// error, the areas before its slice not read again, those from it on are.
TEST_F(SideBySideTest, AFaultInOneAreaGivesTheSameFirstErrorAsOneProcess) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> fails_in;
    std::function<void()> damage;
    int first_read_here;  // the first area read again here (its slice's first), or all read well
  };
  auto in = [](std::vector<std::string> areas) {
    return [areas](const std::string& path) {
      for (const std::string& a : areas) {
        if (path.find("\\" + a + "\\") != std::string::npos) return true;
      }
      return false;
    };
  };
  const Case cases[] = {
      {"a read of A09 fails", in({"A09"}), nullptr, 9},
      {"reads of A13 and A06 fail", in({"A13", "A06"}), nullptr, 6},
      {"the last area's reads fail", in({"A19"}), nullptr, 18},
      {"A10's index is missing", nullptr, [&] { std::filesystem::remove(dir.file("c/msg/A10/USER_MSG.IDX")); }, 9},
      {"a field too long after A11",
       nullptr,
       [&] {
         std::string gtmdir = testing_support::read_file(dir.file("c/gt/gtmdir.bbs"));
         size_t at = gtmdir.find("~ ^C:\\MSG\\A12");
         host_file("gtmdir.bbs", gtmdir.insert(at, "~ ^C:\\MSG\\" + std::string(80, 'X') + "\r\n"));
       },
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damage) c.damage();
    Outcome here = census(false, c.fails_in);
    Outcome side = census(true, c.fails_in);
    EXPECT_EQ(here.code, 99);
    expect_as_read_here(side, here);
    EXPECT_EQ(side.area_opens, here.area_opens - 2 * c.first_read_here);
    lay_out();  // put back for the next case
  }
}
#endif

}  // namespace
