// The report where its areas are read side by side (children are forks:
// Linux's): the same report, messages, progress and status as one process
// makes, whatever fails where; a slice whose child did not end well is
// read again here.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/report/report_host.h"

namespace {

using report_test::Host;
using report_test::Result;
using testing_support::FakeEnv;
using voran_test::Caller;

bool is_area_file(const std::string& path) { return path.find("USER_MSG") != std::string::npos; }

// Says the areas are read side by side, or not; counts this process's opens
// of area files; fails reads, locks and opens for writing where told; ends
// a child that opens an area file crash_in names.
class SideEnv : public FakeEnv {
 public:
  using Test = std::function<bool(const std::string& path)>;
  bool side_by_side = false;
  Test fails_read, stays_locked, refuses_write, crash_in;
  int area_opens = 0;

  bool reads_side_by_side(const char*) override { return side_by_side; }
  bool console_is_terminal() override { return true; }
  bool write_permitted(const char* path) override {
    return !(refuses_write && refuses_write(path)) && FakeEnv::write_permitted(path);
  }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    std::string p = path;
    if (crash_in && ::getpid() != parent_ && crash_in(p)) ::_exit(9);
    if ((flags & dos::OPEN_ACCESS_MASK) != dos::OPEN_READ && refuses_write && refuses_write(p)) {
      dos::set_error(dos::ERR_ACCES);
      return -1;
    }
    dos::Handle h = FakeEnv::open(path, flags, perm);
    if (is_area_file(p) && ::getpid() == parent_) ++area_opens;
    if (h > 0) paths_[h] = p;
    return h;
  }
  int32_t read_unlocked_range(dos::Handle h, void* buf, uint32_t count) override {
    if (fails_read && fails_read(paths_[h])) {
      dos::set_error(dos::ERR_IO);
      return -1;
    }
    return FakeEnv::read_unlocked_range(h, buf, count);
  }
  int lock(dos::Handle h, uint32_t offset, uint32_t length) override {
    if (stays_locked && stays_locked(paths_[h])) {
      dos::set_error(dos::ERR_LOCKED);
      return -1;
    }
    return FakeEnv::lock(h, offset, length);
  }

 private:
  pid_t parent_ = ::getpid();
  std::map<dos::Handle, std::string> paths_;
};

// A path in one of the areas named.
SideEnv::Test in(std::vector<std::string> areas) {
  return [areas](const std::string& path) {
    for (const std::string& a : areas) {
      if (path.find("\\" + a + "\\") != std::string::npos) return true;
    }
    return false;
  };
}

const Caller AL{"AL ONE", 'T', 11}, BO{"BO TWO", 'N', 12}, CY{"CY SIX", 'T', 13}, DI{"DI SYS", 'Z', 14},
    EV{"EV TEN", 'T', 15};

// 20 areas A00..A19 (slices of 3, the last of 2), each from the tests' own
// writer: AL in every second, CY in every third, BO in every fourth, EV's
// record deleted in every fifth, DI in all; A15 admits level N alone; a
// private line among them. The checker names faults in three: A04's data
// file ends in half a record (no read meets it), A08's last record (BO's)
// is cut short, and no slot of A12's index leads to its records.
struct TwentyAreas : Host {
  TwentyAreas() {
    voran_test::write_users(c() + "/LAN", {AL, BO, CY, DI, EV});
    std::string gtmdir = "T %PRIVATE The sysop's\r\n";
    for (int i = 0; i < 20; ++i) {
      std::string name = "A" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      std::vector<Caller> callers{DI};
      if (i % 2 == 0) callers.push_back(AL);
      if (i % 3 == 0) callers.push_back(CY);
      if (i % 4 == 0) callers.push_back(BO);
      if (i % 5 == 0) callers.push_back(Caller{EV.name, EV.level, EV.number, true});
      voran_test::write_area(area_dir(name), callers);
      gtmdir += std::string(i == 15 ? "N" : "T") + " ^C:\\MSG\\" + name + " Area " + name + "\r\n";
    }
    directory(gtmdir);
    exemptions("DI SYS\r\n");
    std::ofstream(area_dir("A04") + "/USER_MSG.CTL", std::ios::binary | std::ios::app) << "HALF";
    std::string a08 = testing_support::read_file(area_dir("A08") + "/USER_MSG.CTL");
    testing_support::write_file(area_dir("A08") + "/USER_MSG.CTL", a08.substr(0, a08.size() - 8));
    std::string a12 = testing_support::read_file(area_dir("A12") + "/USER_MSG.IDX");
    testing_support::write_file(area_dir("A12") + "/USER_MSG.IDX", a12.replace(6, a12.size() - 6, a12.size() - 6, '\0'));
  }
};

class SideBySideReport : public ::testing::Test {
 protected:
  struct Outcome {
    Result result;
    std::string console;
    int area_opens;
  };
  Outcome report(bool side_by_side, const std::vector<std::string>& args) {
    env.side_by_side = side_by_side;
    env.area_opens = 0;
    env.console.clear();
    Result r = report_test::run_report(env, host, args);
    return {r, env.console, env.area_opens};
  }
  void expect_as_read_here(const Outcome& side, const Outcome& here) {
    EXPECT_EQ(side.result.status, here.result.status);
    EXPECT_EQ(side.result.out, here.result.out);
    EXPECT_EQ(side.result.err, here.result.err);
    EXPECT_EQ(side.console, here.console);
  }
  SideEnv env;
  TwentyAreas host;
};

TEST_F(SideBySideReport, IsTheReportOneProcessMakesReadingNoAreaHere) {
  // A06's index cannot be opened to write by this user.
  env.refuses_write = [](const std::string& path) { return path == "C:\\MSG\\A06\\USER_MSG.IDX"; };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/C6", "/ATN", "--callers"}, {"/C6", "/ATN", "--format", "json", "--sweep", "1-9"}}) {
    Outcome here = report(false, args);
    ASSERT_EQ(here.result.status, 0) << here.result.err;
    EXPECT_EQ(here.area_opens, 2 * 20);
    Outcome side = report(true, args);
    expect_as_read_here(side, here);
    EXPECT_EQ(side.area_opens, 0);
  }
  // What the host gives, so that the comparison means something: AL up,
  // BO's run stopped by A08, CY short of the trigger (A12's index leads
  // nowhere, A15 is not for his level), and every warning.
  Outcome side = report(true, {"/C6", "/ATN", "--callers"});
  for (const char* text :
       {"AL ONE                              1         11     T     9   N    1  up",
        "BO TWO                              2         12     N     -   -   99  error     C:\\MSG\\A08\\\\USER_MSG.CTL "
        "cannot be read: a record cut short (line 10 of C:\\GT\\GTMDIR.BBS)",
        "CY SIX                              3         13     T     5   -    0  unchanged",
        "C:\\MSG\\A04\\USER_MSG.CTL: dram check finds 1 fault(s)",
        "1 area database(s) cannot be opened for writing by this user (C:\\MSG\\A06\\USER_MSG.IDX",
        "C:\\MSG\\A12\\USER_MSG.CTL: for 3 caller(s) the index and the data file disagree (AL ONE, CY SIX, BO TWO)"}) {
    EXPECT_NE(side.result.out.find(text), std::string::npos) << text << "\nin:\n" << side.result.out;
  }
}

// A fault in one area while the other slices are read: the same report,
// its first error the same; only a slice whose child did not end well is
// read here again.
TEST_F(SideBySideReport, AFaultInOneAreaGivesTheReportOneProcessGives) {
  struct Case {
    const char* what;
    std::function<void()> set;
    int status;
    int read_here;  // areas read again here
  };
  const Case cases[] = {
      {"a read of A09 fails", [&] { env.fails_read = in({"A09"}); }, 0, 0},
      {"reads of A13 and A06 fail", [&] { env.fails_read = in({"A13", "A06"}); }, 0, 0},
      {"A10's index is missing", [&] { std::filesystem::remove(host.area_dir("A10") + "/USER_MSG.IDX"); }, 0, 0},
      {"A07's data file stays locked", [&] { env.stays_locked = in({"A07"}); }, 3, 0},
      {"the child of A03..A05 ends at A05", [&] { env.crash_in = in({"A05"}); }, 0, 3},
      {"the last child ends at once", [&] { env.crash_in = in({"A18"}); }, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.fails_read = env.stays_locked = env.crash_in = nullptr;
    c.set();
    Outcome here = report(false, {"/C6", "/ATN", "--callers"});
    EXPECT_EQ(here.result.status, c.status) << here.result.err;
    Outcome side = report(true, {"/C6", "/ATN", "--callers"});
    expect_as_read_here(side, here);
    EXPECT_EQ(side.area_opens, 2 * c.read_here);
  }
}

}  // namespace
#endif
