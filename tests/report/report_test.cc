// The report's outputs, command line and manners on a small host: four
// callers and two public areas, with /C2 /ATN one moves up, one down, one
// stays and one is exempt.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "dos/shared_fs.h"
#include "tests/report/report_host.h"
#include "version.h"
#include "voran/report/predict.h"

namespace {

using report_test::Host;
using report_test::Result;
using testing_support::FakeEnv;
using voran_test::Caller;

const Caller AL{"AL ONE", 'T', 11}, BO{"BO TWO", 'N', 12}, CY{"CY SIX", 'T', 13}, DI{"DI SYS", 'Z', 14};

struct SmallHost : Host {
  SmallHost() {
    voran_test::write_users(c() + "/LAN", {AL, BO, CY, DI});
    voran_test::write_area(area_dir("A"), {AL, BO, DI});
    voran_test::write_area(area_dir("B"), {AL, CY});
    CY_deleted_in_b();
    directory("T ^C:\\MSG\\A First\r\nT ^C:\\MSG\\B Second\r\n");
    exemptions("DI SYS\r\n");
  }
  // CY's record in B is deleted, so he counts no area.
  void CY_deleted_in_b() { voran_test::write_area(area_dir("B"), {AL, Caller{"CY SIX", 'T', 13, true}}); }
};

class ReportTest : public ::testing::Test {
 protected:
  Result run(std::vector<std::string> args) { return report_test::run_report(env, host, std::move(args)); }
  FakeEnv env;
  SmallHost host;
};

TEST_F(ReportTest, TextGivesTheSummaryTheHistogramWithTheTriggerAndTheCallers) {
  Result r = run({"/C2", "/ATN", "--callers"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* line : {
           "level  callers    after       up     down   exempt   errors\n"
           "N            1        1        0        1        0        0\n"
           "T            2        2        1        0        0        0\n"
           "Z            1        1        0        0        1        0\n"
           "all          4        4        1        1        1        0\n",
           "Moves up: 1   moves down: 1   unchanged: 1   exempt: 1   errors (exit 99): 0\n",
           // T: CY counts 0, AL 2; the trigger stands between 1 and 2.
           "level T\n"
           "    0 |######################################## 1\n"
           "    1 |                                         0\n"
           "  ------------ trigger /C2 ------------\n"
           "    2 |######################################## 1\n",
           "AL ONE                              1         11     T     2   N    1  up        \n",
           "BO TWO                              2         12     N     1   T    2  down      \n",
           "CY SIX                              3         13     T     0   -    0  unchanged \n",
           "DI SYS                              4         14     Z     -   -    0  exempt    \n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << r.out;
  }
}

TEST_F(ReportTest, CsvAndJsonHoldEveryCaller) {
  Result csv = run({"/C2", "/ATN", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "name,record,number,level,areas,new_level,exempt,exit,outcome,note\n"
            "AL ONE,1,11,T,2,N,false,1,up,\n"
            "BO TWO,2,12,N,1,T,false,2,down,\n"
            "CY SIX,3,13,T,0,,false,0,unchanged,\n"
            "DI SYS,4,14,Z,,,true,0,exempt,\n");

  Result json = run({"/C2", "/ATN", "--format=json"});
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["summary"]["up"], 1);
  EXPECT_EQ(j["summary"]["down"], 1);
  EXPECT_EQ(j["summary"]["exempt"], 1);
  EXPECT_EQ(j["summary"]["histogram"]["T"], nlohmann::json::parse("[1, 0, 1]"));
  ASSERT_EQ(j["callers"].size(), 4u);
  EXPECT_EQ(j["callers"][0], nlohmann::json::parse(R"({"name": "AL ONE", "record": 1, "number": 11, "level": "T",
      "areas": 2, "new_level": "N", "exempt": false, "exit": 1, "outcome": "up", "note": null})"));
  EXPECT_TRUE(j["callers"][2]["new_level"].is_null());
  EXPECT_EQ(j["callers"][3]["exempt"], true);
  EXPECT_TRUE(j["callers"][3]["areas"].is_null());
}

TEST_F(ReportTest, SweepCountsTheMovesOfEachTrigger) {
  // AL counts 2 areas at T, BO 1 at N, CY 0 at T.
  Result csv = run({"/ATN", "--sweep", "1-3", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "trigger,up,down\n1,1,0\n2,1,1\n3,0,1\n");
  Result text = run({"/ATN", "--sweep=2"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("/C2           1        1  ++"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Moves up"), std::string::npos);  // no trigger of its own: no outcomes
  // Nor a level table of moves that no trigger made: it says why instead.
  EXPECT_NE(text.out.find("level  callers   exempt   errors\n"
                          "N            1        0        0\n"
                          "T            2        0        0\n"
                          "Z            1        1        0\n"
                          "all          4        1        0\n\n"
                          "No /Cn given: the moves of each trigger are in the sweep below.\n"),
            std::string::npos)
      << text.out;
  Result json = run({"/ATN", "--sweep", "1-2", "--format", "json"});
  nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["sweep"], nlohmann::json::parse(R"([{"trigger": 1, "up": 1, "down": 0},
                                                   {"trigger": 2, "up": 1, "down": 1}])"));
  EXPECT_TRUE(j["callers"][0]["new_level"].is_null());
  EXPECT_TRUE(j["callers"][0]["exit"].is_null());
  for (const char* moved : {"after", "up", "down"}) EXPECT_TRUE(j["summary"]["levels"][0][moved].is_null()) << moved;
  Result html = run({"/ATN", "--sweep", "1-2", "--format", "html"});
  EXPECT_EQ(html.out.find("Callers per level"), std::string::npos);
  EXPECT_NE(html.out.find("No /Cn given: the moves of each trigger are in the sweep below."), std::string::npos);
}

// Where VORAN, run as the report's user, would fail, or read a database the
// checker finds faults in, the report says so; the prediction stands.
TEST_F(ReportTest, WarnsOfFilesVoranCouldNotWriteAndOfCheckerFaults) {
  // This user may not open these for writing (as root every file opens):
  // their rights refuse it, and so does an open. Where the rights cannot
  // be told (untold), only the open says.
  class RefusesWrites : public FakeEnv {
   public:
    std::vector<std::string> refused;
    int error = dos::ERR_ACCES;
    bool untold = false;
    bool refuses(const char* path) const { return std::find(refused.begin(), refused.end(), path) != refused.end(); }
    bool write_permitted(const char* path) override { return !untold && !refuses(path) && FakeEnv::write_permitted(path); }
    dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
      bool writes = (flags & dos::OPEN_ACCESS_MASK) != dos::OPEN_READ;
      if (writes && refuses(path)) {
        dos::set_error(error);
        return -1;
      }
      return FakeEnv::open(path, flags, perm);
    }
  };
  struct Case {
    std::vector<std::string> refused;
    std::string warning;
    int error = dos::ERR_ACCES;  // the open's: the warning names it
  };
  const Case cases[] = {
      {{}, ""},
      {{"C:\\LAN\\USER.IDX"},
       "warning: C:\\LAN\\USER.IDX cannot be opened for writing by this user (Permission denied): VORAN run as this "
       "user would stop with exit 99 for every caller, as its engine opens USER.CTL and USER.IDX to write\n"},
      {{"C:\\MSG\\B\\USER_MSG.CTL", "C:\\MSG\\A\\USER_MSG.IDX"},
       "warning: 2 area database(s) cannot be opened for writing by this user (C:\\MSG\\A\\USER_MSG.IDX: Permission "
       "denied, C:\\MSG\\B\\USER_MSG.CTL: Permission denied): VORAN run as this user would stop with exit 99 for "
       "every caller whose level admits one of them, as its engine opens them to write\n"},
      {{"C:\\LAN\\USER.CTL"},
       "warning: C:\\LAN\\USER.CTL cannot be opened for writing by this user (Too many open files): VORAN run as "
       "this user would stop with exit 99 for every caller, as its engine opens USER.CTL and USER.IDX to write\n",
       dos::ERR_MFILE},
  };
  for (const Case& c : cases) {
    for (bool untold : {false, true}) {
      RefusesWrites refusing;
      refusing.refused = c.refused;
      refusing.error = c.error;
      refusing.untold = untold;
      Result r = report_test::run_report(refusing, host, {"/C2", "/ATN"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("Moves up: 1   moves down: 1   unchanged: 1"), std::string::npos);
      size_t at = r.out.find("warning: ");
      EXPECT_EQ(at == std::string::npos ? "" : r.out.substr(at), c.warning) << untold;
    }
  }

  // USER.IDX's header counts a record too many, area A's data file ends in
  // half a record: neither changes a keyed read, and the checker names both.
  std::string idx = testing_support::read_file(host.c() + "/LAN/USER.IDX");
  idx[2] = static_cast<char>(idx[2] + 1);
  testing_support::write_file(host.c() + "/LAN/USER.IDX", idx);
  std::ofstream(host.area_dir("A") + "/USER_MSG.CTL", std::ios::binary | std::ios::app) << "HALF";
  Result r = run({"/C2", "/ATN", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["summary"]["up"], 1);
  EXPECT_EQ(j["warnings"], nlohmann::json::parse(R"js([
      "C:\\LAN\\USER.CTL: dram check finds 1 fault(s) in it (record-count); what VORAN reads there may not be what its records say (dram check 'C:\\LAN\\USER' names them)",
      "C:\\MSG\\A\\USER_MSG.CTL: dram check finds 1 fault(s) in it (data-length); what VORAN reads there may not be what its records say (dram check 'C:\\MSG\\A\\USER_MSG' names them)"])js"));
}

TEST_F(ReportTest, BadCommandLinesAndHostsAreRefusedWithTheirCause) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"/C0", "/ATN"}, 2, "The n in /Cn must be from 1-9."},
      {{"/C3", "/ATNX"}, 2, "The /A option needs an EVEN number of parms."},
      {{"/X3", "/ATN"}, 2, "Invalid Option ==> /X3"},
      {{"/ATN"}, 2, "/Cn (or --sweep) is needed"},
      {{"/C3"}, 2, "/Axy is needed"},
      {{"/C3", "/ATN", "/NAL_ONE"}, 2, "/N names one caller"},
      {{"/C3", "/ATN", "--format", "xml"}, 2, "--format is text, csv, json or html, not xml"},
      {{"/ATN", "--sweep", "0-9"}, 2, "--sweep takes triggers from 1 to 9"},
      {{"/ATN", "--sweep", "5-2"}, 2, "--sweep takes triggers from 1 to 9"},
      {{"/C3", "/ATN", "--sweep"}, 2, "--sweep needs a value"},
      {{"/C3", "/ATN", "extra"}, 2, "unknown argument extra"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err.rfind("voran-report: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The host: VORAN's own steps judge GTPATH and GT.CNF; USER.CTL must open.
  std::filesystem::remove(host.c() + "/LAN/USER.IDX");
  Result r = run({"/C3", "/ATN"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "voran-report: C:\\LAN\\USER.CTL cannot be opened (C:\\LAN\\USER.IDX is " + host.c("/LAN/USER.IDX") +
                       ": No such file or directory; dram recover 'C:\\LAN\\USER' makes a whole index "
                       "from the data file)\n");
  std::filesystem::rename(host.c() + "/GT/GT.CNF", host.c() + "/GT/GT.OLD");
  r = run({"/C3", "/ATN"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "voran-report: every run of VORAN would stop here: Can not open => C:\\GT\\GT.CNF (C:\\GT\\GT.CNF is " +
                       host.c("/GT/GT.CNF") + ": No such file or directory)\n");
  env.unset_var("GTPATH");
  std::vector<const char*> argv{"voran-report", "/C3", "/ATN"};
  std::ostringstream out, err;
  EXPECT_EQ(voran_report::run_report(3, argv.data(), out, err), 3);
  EXPECT_EQ(err.str(), "voran-report: every run of VORAN would stop here: Cannot find GTPATH.  Use SET GTPATH= command\n");
}

TEST(ReportNotes, NamesVoranCannotBeGivenAreMarked) {
  // GTUSER.BBS gives a caller as two words: one of one word or of three
  // reaches VORAN as some other name.
  Host host;
  voran_test::write_users(host.c() + "/LAN", {{"CHER", 'T', 1}, {"MARY ANN LEE", 'T', 2}, {"AL ONE", 'T', 3}});
  host.directory("");
  FakeEnv env;
  Result r = report_test::run_report(env, host, {"/C1", "/ATN", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  const std::string note = "VORAN takes a name from GTUSER.BBS as two words; this one is not";
  EXPECT_EQ(j["callers"][0]["note"], note);
  EXPECT_EQ(j["callers"][1]["note"], note);
  EXPECT_TRUE(j["callers"][2]["note"].is_null());
}

TEST_F(ReportTest, VersionAndHelp) {
  Result v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("voran-report ") + VORAN_VERSION + "\n");
  Result h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: voran-report /Cn /Axy", 0), 0u);
}

TEST_F(ReportTest, AReportThatCannotBeWrittenIsAFailure) {
  env.set_var("DOS_DRIVE_C", host.c());
  env.set_var("GTPATH", "C:\\GT");
  for (std::vector<const char*> argv : {std::vector<const char*>{"voran-report", "/C2", "/ATN"},
                                        std::vector<const char*>{"voran-report", "--version"}}) {
    std::ostream nowhere(nullptr);  // every write fails, as on a full disk
    std::ostringstream err;
    EXPECT_EQ(voran_report::run_report(static_cast<int>(argv.size()), argv.data(), nowhere, err), 3);
    EXPECT_EQ(err.str(), "voran-report: the report could not be written\n");
  }
}

// Opens, with the flags each was asked for.
class WatchedEnv : public FakeEnv {
 public:
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    opens.emplace_back(path, flags);
    return FakeEnv::open(path, flags, perm);
  }
  std::vector<std::pair<std::string, unsigned>> opens;
};

std::map<std::string, std::string> every_file(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().string()] = testing_support::read_file(e.path().string());
  }
  return files;
}

// Every file is read through read-only handles. Whether VORAN as this user
// could open each database file for writing is asked of its rights, and
// where they cannot tell, of an open for writing, closed again: nothing is
// created, emptied, written, cut or renamed.
TEST(ReportManners, OpensEveryFileReadOnlyAndChangesNothing) {
  class Untold : public WatchedEnv {
   public:
    bool write_permitted(const char*) override { return false; }
  };
  SmallHost host;
  auto before = every_file(host.dir.path());
  // The files opened for writing, to ask.
  auto write_tests = [&](WatchedEnv& env) {
    Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(every_file(host.dir.path()), before);
    EXPECT_FALSE(env.opens.empty());
    std::vector<std::string> paths;
    for (const auto& [path, flags] : env.opens) {
      EXPECT_EQ(flags & (dos::OPEN_CREATE | dos::OPEN_TRUNC), 0u) << path;
      if ((flags & dos::OPEN_ACCESS_MASK) != dos::OPEN_READ) paths.push_back(path);
    }
    using Call = FakeEnv::Call;
    for (Call c : {Call::Write, Call::SetLength, Call::Remove, Call::Rename, Call::Link}) EXPECT_EQ(env.calls(c), 0);
    return paths;
  };
  {
    WatchedEnv told;
    EXPECT_EQ(write_tests(told), std::vector<std::string>{});
  }
  Untold untold;
  EXPECT_EQ(write_tests(untold), (std::vector<std::string>{"C:\\LAN\\USER.CTL", "C:\\LAN\\USER.IDX",
                                                         "C:\\MSG\\A\\USER_MSG.CTL", "C:\\MSG\\A\\USER_MSG.IDX",
                                                         "C:\\MSG\\B\\USER_MSG.CTL", "C:\\MSG\\B\\USER_MSG.IDX"}));
}

TEST(ReportManners, WaitsOutTheEngineLockLikeTheEngineThenGivesUp) {
  SmallHost host;
  FakeEnv env;
  env.set_var("DOS_DRIVE_C", host.c());
  // Another client holds area B's data-file token (a handle of this process
  // is kept out like another process's).
  dos::Handle other = dos::open("C:\\MSG\\B\\USER_MSG.CTL", dos::OPEN_READWRITE);
  ASSERT_GT(other, 0);
  ASSERT_EQ(dos::lock(other, 0, 16), 0);
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "voran-report: C:\\MSG\\B\\USER_MSG.CTL stays locked by another process; try again later\n");
  EXPECT_EQ(env.delay_calls(), 20);
  EXPECT_EQ(env.delayed_ms(), 20u * 500);
  dos::unlock(other, 0, 16);
  dos::close(other);

  // A lock the system refuses (a file system without locks) is no other
  // process's: said so, at once.
  env.fail(FakeEnv::Call::Lock, 1, dos::ERR_INVAL);
  r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "voran-report: C:\\LAN\\USER.CTL cannot be locked for reading: Invalid argument\n");
  EXPECT_EQ(env.delay_calls(), 20);
}

// A file renamed away and replaced while another process holds its lock:
// the lock is still another's, and the report says so, rather than take
// the new file for a stale name. (Windows renames no file held open.)
#if !defined(_WIN32)
class ReplacesWhileWaiting : public FakeEnv {
 public:
  void delay_ms(uint32_t ms) override {
    FakeEnv::delay_ms(ms);
    if (path.empty()) return;
    std::filesystem::rename(path, path + ".old");
    std::filesystem::copy_file(path + ".old", path);
    path.clear();
  }
  std::string path;  // replaced at the first pause
};

TEST(ReportManners, ALockHeldByAnotherIsBusyEvenWhereTheNameNowLeadsElsewhere) {
  SmallHost host;
  ReplacesWhileWaiting env;
  env.set_var("DOS_DRIVE_C", host.c());
  dos::Handle other = dos::open("C:\\MSG\\B\\USER_MSG.CTL", dos::OPEN_READWRITE);
  ASSERT_GT(other, 0);
  ASSERT_EQ(dos::lock(other, 0, 16), 0);
  env.path = host.area_dir("B") + "/USER_MSG.CTL";
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_TRUE(env.path.empty());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "voran-report: C:\\MSG\\B\\USER_MSG.CTL stays locked by another process; try again later\n");
  dos::unlock(other, 0, 16);
  dos::close(other);
}
#endif

// Under both tokens no other handle can lock what the report reads (every
// party locks the tokens alone), so the system is not asked: a lock outside
// the protocol, on every record and slot of area B, keeps no read out.
// Windows may refuse a transfer of locked bytes itself: Linux only.
#if !defined(_WIN32)
TEST(ReportManners, AsksAboutNoLocksUnderBothTokens) {
  SmallHost host;
  FakeEnv env;
  env.set_var("DOS_DRIVE_C", host.c());
  dos::Handle dat = dos::open("C:\\MSG\\B\\USER_MSG.CTL", dos::OPEN_READWRITE);
  dos::Handle idx = dos::open("C:\\MSG\\B\\USER_MSG.IDX", dos::OPEN_READWRITE);
  ASSERT_GT(dat, 0);
  ASSERT_GT(idx, 0);
  ASSERT_EQ(dos::lock(dat, 16, 100000), 0);
  ASSERT_EQ(dos::lock(idx, 6, 100000), 0);
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.delay_calls(), 0);
  dos::close(dat);
  dos::close(idx);
}

// Each pair's two names are checked once both tokens are held (a network
// client may still lead a name to a file another machine renamed away), and
// a pair whose name led elsewhere is let go and taken again: here area B's
// index, at the first check. Each check is made with the data-file token
// held, as another process sees it.
class StaleOnceEnv : public FakeEnv {
 public:
  bool same_file(dos::Handle h, const char* path) override {
    std::string p = path;
    checks.push_back(p);
    std::string data = p.substr(0, p.size() - 4) + ".CTL";
    token_held.push_back(token_locked(env_path(data)));
    if (p == stale_name && stale_checks-- > 0) return false;
    return FakeEnv::same_file(h, path);
  }
  // The host path of a C: path.
  std::string env_path(const std::string& dos_path) const {
    std::string host = root + "/" + dos_path.substr(3);
    std::replace(host.begin(), host.end(), '\\', '/');
    return host;
  }
  static bool token_locked(const std::string& host) {
    int fd = ::open(host.c_str(), O_RDONLY);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    bool locked = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (fd >= 0) ::close(fd);
    return locked;
  }
  // A lock through the stale file's handle is refused as a network client
  // refuses one through a handle of a removed file.
  int lock(dos::Handle h, uint32_t offset, uint32_t length) override {
    if (refused_locks > 0 && h == last_opened_stale) {
      --refused_locks;
      dos::set_error(dos::ERR_IO);
      return -1;
    }
    return FakeEnv::lock(h, offset, length);
  }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    dos::Handle h = FakeEnv::open(path, flags, perm);
    if (path == stale_name) last_opened_stale = h;
    return h;
  }
  std::string root, stale_name;
  int stale_checks = 0;
  int refused_locks = 0;
  dos::Handle last_opened_stale = -1;
  std::vector<std::string> checks;
  std::vector<bool> token_held;
};

TEST(ReportManners, ChecksBothNamesUnderBothTokensAndTakesAPairAgainWhereOneLedElsewhere) {
  SmallHost host;
  StaleOnceEnv env;
  env.root = host.c();
  Result plain = report_test::run_report(env, host, {"/C2", "/ATN"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string b_index = "C:\\MSG\\B\\USER_MSG.IDX";
  EXPECT_EQ(std::count(env.checks.begin(), env.checks.end(), b_index), 1);
  EXPECT_EQ(std::count(env.checks.begin(), env.checks.end(), "C:\\MSG\\B\\USER_MSG.CTL"), 1);
  env.checks.clear();
  env.token_held.clear();
  env.stale_name = b_index;
  env.stale_checks = 1;
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(std::count(env.checks.begin(), env.checks.end(), b_index), 2);
  EXPECT_EQ(std::count(env.token_held.begin(), env.token_held.end(), false), 0) << "a name checked before the lock";
  EXPECT_EQ(env.delay_calls(), 0) << "taken again at once";

  // The stale index's lock refused as an I/O error: taken again too.
  env.checks.clear();
  env.stale_checks = 1;
  env.refused_locks = 1;
  env.last_opened_stale = -1;
  r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(env.refused_locks, 0) << r.err;
}

// On GlusterFS one listing of each area's directory serves the pair: the
// opens leave their names to the check under the tokens, and as it is read
// after both locks, its files' lengths are asked no further.
std::map<std::string, int> g_listings;  // by directory
int g_area_lengths_asked = 0;

bool in_an_area(int fd) {
  char path[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return n > 0 && std::string(path, static_cast<size_t>(n)).find("/MSG/") != std::string::npos;
}

TEST(ReportManners, ListsEachAreasDirectoryOnceAndAsksNoLengthOnGlusterFs) {
  static const dos::shared_fs::Calls system = dos::shared_fs::system_calls();
  dos::shared_fs::Calls gluster = system;
  gluster.sharing_of = [](int, uint64_t) { return dos::shared_fs::Sharing::ReadsReachServer; };
  gluster.open_listing = [](const std::string& dir) {
    ++g_listings[dir.substr(dir.rfind('/') + 1)];
    return system.open_listing(dir);
  };
  gluster.check_size = [](int fd) {
    if (in_an_area(fd)) ++g_area_lengths_asked;
    return system.check_size(fd);
  };
  gluster.refresh_size = [](int fd) {
    if (in_an_area(fd)) ++g_area_lengths_asked;
    return system.refresh_size(fd);
  };
  dos::shared_fs::Calls previous = dos::shared_fs::set_calls(gluster);
  SmallHost host;
  FakeEnv env;
  g_listings.clear();
  g_area_lengths_asked = 0;
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  dos::shared_fs::set_calls(previous);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(g_listings["A"], 1);
  EXPECT_EQ(g_listings["B"], 1);
  EXPECT_EQ(g_area_lengths_asked, 0);
}
#endif

// An area holding a caller's record twice counts once, as VORAN's keyed read
// finds the first: AL reaches 2 areas, short of /C3.
TEST_F(ReportTest, ACallersTwoRecordsInOneAreaCountOnce) {
  voran_test::write_area(host.area_dir("B"), {AL, AL, Caller{"CY SIX", 'T', 13, true}});
  Result r = run({"/C3", "/ATN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Moves up: 0   moves down: 1   unchanged: 2"), std::string::npos) << r.out;
}

// Where an area's index and data file disagree, the warning names the
// callers its lines admit, and no other: area C admits N, not T.
TEST_F(ReportTest, AnAreasDisagreementIsToldForTheCallersItAdmits) {
  voran_test::RawDb db(voran_test::MSG_SIZE);
  for (const Caller& c : {AL, BO}) db.add(voran_test::user_msg_record(c.name, c.number), c.name);
  db.idx.replace(6, db.idx.size() - 6, db.idx.size() - 6, '\0');  // no slot leads to them
  std::filesystem::create_directories(host.area_dir("C"));
  db.save(host.area_dir("C"), "USER_MSG");
  host.directory("T ^C:\\MSG\\A First\r\nT ^C:\\MSG\\B Second\r\nN ^C:\\MSG\\C Third\r\n");
  Result r = run({"/C2", "/ATN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("USER_MSG.CTL: for 1 caller(s) the index and the data file disagree (BO TWO);"),
            std::string::npos)
      << r.out;
}

// A read the system refuses over a lock by itself (as Windows may), three
// times: the report asks again in the engine's rhythm, and then reads the
// file whole.
class RefusingEnv : public FakeEnv {
 public:
  void delay_ms(uint32_t ms) override {
    FakeEnv::delay_ms(ms);
    ++pauses;
  }
  int32_t read_unlocked_range(dos::Handle h, void* buf, uint32_t count) override {
    if (refusals > 0) {
      --refusals;
      dos::set_error(refusal);
      return -1;
    }
    return FakeEnv::read_unlocked_range(h, buf, count);
  }
  int refusals = 0;
  int refusal = dos::ERR_LOCKED;
  int pauses = 0;
};

TEST(ReportManners, AReadRefusedOverALockIsAskedAgain) {
  SmallHost host;
  RefusingEnv env;
  env.set_var("DOS_DRIVE_C", host.c());
  Result unlocked = report_test::run_report(env, host, {"/C2", "/ATN"});
  ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  ASSERT_EQ(env.pauses, 0);
  env.refusals = 3;
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(env.pauses, 3);
  EXPECT_EQ(r.status, unlocked.status) << r.err;
  EXPECT_EQ(r.out, unlocked.out);
  // Refused past the engine's 20 pauses, or failed otherwise: the file
  // cannot be read, and is not taken for a shorter one.
  for (auto [refusals, refusal, pauses] : {std::tuple{30, dos::ERR_LOCKED, 20}, std::tuple{1, dos::ERR_IO, 0}}) {
    env.pauses = 0;
    env.refusals = refusals;
    env.refusal = refusal;
    r = report_test::run_report(env, host, {"/C2", "/ATN"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "voran-report: C:\\LAN\\USER.CTL cannot be read\n");
    EXPECT_EQ(env.pauses, pauses);
  }
}

class TerminalEnv : public FakeEnv {
 public:
  bool console_is_terminal() override { return terminal; }
  bool terminal = true;
};

TEST(ReportManners, ProgressOnlyOnATerminal) {
  SmallHost host;
  TerminalEnv env;
  Result r = report_test::run_report(env, host, {"/C2", "/ATN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.console, "\rvoran-report: area 1 of 2\rvoran-report: area 2 of 2\n");
  EXPECT_EQ(r.out.find("area 1 of 2"), std::string::npos);
  env.console.clear();
  env.terminal = false;
  report_test::run_report(env, host, {"/C2", "/ATN"});
  EXPECT_EQ(env.console, "");
}

}  // namespace

namespace {

// A caller record with its last call's date as the host stores it.
std::string user_with_last_call(const Caller& c, const std::string& date) {
  std::string r = voran_test::user_record(c.name, c.level, c.number);
  r.replace(47, 9, std::string(9, '\0'));  // USER_LAST_DATE, 8 characters and a zero
  r.replace(47, date.size(), date);
  return r;
}

voran_report::Prediction predict_on(FakeEnv& env, const Host& host, std::vector<std::string> options) {
  env.set_var("DOS_DRIVE_C", host.c());
  env.set_var("GTPATH", "C:\\GT");
  voran_report::Request request;
  request.voran_options = std::move(options);
  voran_report::Prediction p;
  voran_report::ReportError error;
  EXPECT_TRUE(voran_report::predict(request, false, &p, &error)) << error.message;
  return p;
}

}  // namespace

// The page's figures: the board's name, each caller's last call and the days
// since, against a report made at noon, 25 December 2026 (UTC).
TEST(ReportFigures, BoardNameAndLastCalls) {
  testing_support::set_time_zone("UTC0");
  FakeEnv env;
  env.set_time(1798200000);
  Host host;
  testing_support::write_file(host.c() + "/GT/GT.CNF", "SY Sysop\r\nBN The Board  \r\nLR C:\\LAN\r\nLO C:\\GT\r\n");
  host.directory("T ^C:\\MSG\\A First\r\n");
  voran_test::write_area(host.area_dir("A"), {});
  struct Case {
    std::string stored;
    std::string shown;  // empty: no date
    int days;
  };
  const Case cases[] = {
      {"12-24-26", "12-24-26", 1},
      {"03-05-92", "03-05-92", 12713},  // the century from the report's year
      {"01-01-00", "01-01-00", 9855},
      {"02-29-92", "02-29-92", 12718},  // a leap day
      {"12-26-26", "12-26-26", -1},     // after the report's day: no count
      {"02-29-93", "", -1},             // no such day
      {"13-01-92", "", -1},
      {"3-05-92", "", -1},
      {"03/05/92", "", -1},
      {"", "", -1},
      {"\x01\xFF-05-92", "", -1},
  };
  voran_test::RawDb users(voran_test::USER_SIZE);
  std::vector<Caller> callers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    callers.push_back({"CALLER " + std::string(1, static_cast<char>('A' + i)), 'T', static_cast<uint32_t>(i + 1)});
    users.add(user_with_last_call(callers.back(), cases[i].stored), callers.back().name);
  }
  users.save(host.c() + "/LAN", "USER");

  voran_report::Prediction p = predict_on(env, host, {"/C1", "/ATN"});
  EXPECT_EQ(p.board, "The Board");
  EXPECT_EQ(p.time, 1798200000);
  ASSERT_EQ(p.callers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(p.callers[i].last_call, cases[i].shown) << cases[i].stored;
    EXPECT_EQ(p.callers[i].days_since, cases[i].days) << cases[i].stored;
  }
}

// The table of the areas: per public line, the levels it admits among the
// judged callers, its live records, the judged callers with a live record
// there and those it counts for.
TEST(ReportFigures, AreasTable) {
  FakeEnv env;
  Host host;
  const Caller al{"AL ONE", 'T', 11}, bo{"BO TWO", 'N', 12}, cy{"CY SIX", 'T', 13}, vi{"VI OUT", 'V', 14};
  // Two callers of one number whose names hash alike: each one's keyed read
  // finds the one record of D.
  const Caller mary{"MARY SMITH8", 'T', 16}, pete{"PETE FIELD20", 'T', 16};
  voran_test::write_users(host.c() + "/LAN", {al, bo, cy, vi, mary, pete});
  voran_test::write_area(host.area_dir("A"), {al, bo, cy, vi, Caller{"ED GONE", 'T', 15, true}});
  // B holds CY's number under another name's hash code: another key, which
  // CY's keyed read does not find.
  voran_test::write_area(host.area_dir("B"), {al, Caller{"CY TWIN", 'T', 13}});
  voran_test::write_area(host.area_dir("C"), {bo, al});
  voran_test::write_area(host.area_dir("D"), {mary});
  host.directory(
      "T ^C:\\MSG\\A All\r\n"
      "=T ^C:\\MSG\\B Only_T\r\n"
      "N <C:\\MSG\\C Up_to_N\r\n"
      "Z *C:\\MSG\\A Private\r\n"
      "=Q ^C:\\MSG\\E Nobody\r\n"
      "T ^C:\\MSG\\D Twins\r\n");

  voran_report::Prediction p = predict_on(env, host, {"/C2", "/ATN"});
  struct Row {
    std::string title, directory, levels;
    bool read;
    int records, callers;
    std::vector<std::string> counted;
  };
  const Row expected[] = {
      {"All", "C:\\MSG\\A\\", "NT", true, 4, 3, {"AL ONE", "BO TWO", "CY SIX"}},  // VI's level is in no pair
      {"Only_T", "C:\\MSG\\B\\", "T", true, 2, 1, {"AL ONE"}},
      {"Up_to_N", "C:\\MSG\\C\\", "N", true, 2, 2, {"BO TWO"}},  // AL's record there does not count: T > N
      {"Nobody", "C:\\MSG\\E\\", "", false, 0, 0, {}},
      {"Twins", "C:\\MSG\\D\\", "NT", true, 1, 2, {"MARY SMITH8", "PETE FIELD20"}},
  };
  ASSERT_EQ(p.areas.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const voran_report::AreaRow& a = p.areas[i];
    const Row& e = expected[i];
    EXPECT_EQ(a.title, e.title);
    EXPECT_EQ(a.directory, e.directory);
    EXPECT_EQ(a.levels, e.levels) << e.title;
    EXPECT_EQ(a.read, e.read) << e.title;
    EXPECT_EQ(a.records, e.records) << e.title;
    EXPECT_EQ(a.callers, e.callers) << e.title;
    std::vector<std::string> counted;
    for (int c : a.counted) counted.push_back(p.callers[static_cast<size_t>(c)].name);
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, e.counted) << e.title;
  }
}
