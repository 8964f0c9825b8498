// Several processes adding, deleting, undeleting, reading and now and then
// rebuilding one database at once, all with RECORD_LOCKING set; afterwards
// the pair must be consistent and hold what each process knows it made.
//
// Each process works on keys of its own and keeps what each should be:
// absent, live, or deleted (a deleted record that another process's add has
// taken over reads as absent, so a deleted key may turn out absent). The
// database starts a few records short of three quarters of its table, so
// that the index is enlarged while the processes run; the rebuilds swap the
// index under the others as well. Where the system refuses to rename over a
// file that others hold open (Wine), neither can happen while the others
// run: a rebuild may answer that the index is in use, an enlargement is
// refused and the old index kept, so the table is made large enough for
// the whole run (a full table refuses an add as a live key does).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dram/check.h"
#include "dram/dram.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/dram/index_check.h"
#include "tests/support/child.h"

namespace {

using namespace dram;
using dram_testing::Block;
using dram_testing::DramTest;

constexpr int PROCESSES = 4;
constexpr int OPERATIONS = 300;
constexpr int KEYS = 60;       // per process
constexpr int SHORT_OF_GROWTH = 17;  // records there from the start: this few short of 3/4 of the table
constexpr int REBUILD_PERMILLE = 8;

enum State { ABSENT, LIVE, DELETED };

std::string key_name(int process, int k) { return "P" + std::to_string(process) + " KEY " + std::to_string(k); }

// The lock retries wait for real, shortened to a millisecond, so that a
// process waits out another's operation; the fake clock would give up at
// once.
class ShortRealPauses : public dos::EnvWrapper {
 public:
  ShortRealPauses() : EnvWrapper(dos::env()) { dos::set_env(this); }
  void delay_ms(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// One process's run. Returns its exit code; what it expects of each key
// goes to expect_file, and each surprise, one line each, to log_file.
// swaps: whether the system renames over files held open.
int run_process(int process, bool swaps, const std::string& expect_file, const std::string& log_file) {
  ShortRealPauses pauses;
  std::ofstream log(log_file);
  std::mt19937 random(static_cast<unsigned>(7919 * process + 1));
  std::vector<State> state(KEYS, ABSENT);
  int surprises = 0, busy = 0;
  {
    Block blk(Block::User, 1);
    if (blk.op(DRAM_CODE_OPEN) != 0) return 10;
    for (int op = 0; op < OPERATIONS; ++op) {
      int k = static_cast<int>(random() % KEYS);
      std::string name = key_name(process, k);
      State& s = state[k];
      int roll = static_cast<int>(random() % 1000);
      const char* what;
      int16_t r;
      bool expected;
      if (roll < REBUILD_PERMILLE) {
        what = "rebuild";
        r = blk.op(DRAM_CODE_REORG);
        expected = r == 0 || (!swaps && r == DRAM_INDEX_IN_USE);
      } else if (roll < 450) {
        int16_t code = roll < 250 ? DRAM_CODE_ADD : DRAM_CODE_ADD_NO_SCAN;
        what = code == DRAM_CODE_ADD ? "add 3" : "add 7";
        r = blk.add({name, static_cast<uint32_t>(process * 1000 + k)}, code);
        expected = s == LIVE ? r == -1 : r == 0;
        if (r == 0) s = LIVE;
      } else if (roll < 600) {
        what = "delete";
        r = blk.by_name(DRAM_CODE_DELETE, name.c_str());
        expected = s == LIVE ? r == 0 : s == DELETED ? r == 0 || r == -1 : r == -1;
        if (r == 0) s = DELETED;
        if (r == -1) s = ABSENT;
      } else if (roll < 700) {
        what = "undelete";
        r = blk.by_name(DRAM_CODE_UNDELETE, name.c_str());
        expected = s == LIVE ? r == 0 : s == DELETED ? r == 0 || r == -1 : r == -1;
        if (r == 0) s = LIVE;
        if (r == -1) s = ABSENT;
      } else {
        what = "read";
        r = blk.read(name.c_str());
        expected = s == LIVE ? r == 0 : s == DELETED ? r == 1 || r == -1 : r == -1;
        if (r == -1) s = ABSENT;
        if (r == 0 && blk->USER_REC->USER_CALLER_NO != static_cast<uint32_t>(process * 1000 + k)) {
          expected = false;
        }
      }
      if (r == DRAM_BUSY) {
        ++busy;  // nothing was done
        continue;
      }
      if (!expected) {
        ++surprises;
        log << what << " " << name << " gave " << r << "\n";
      }
    }
  }
  std::ofstream expect(expect_file);
  for (int k = 0; k < KEYS; ++k) expect << state[k] << "\n";
  log << "busy " << busy << "\n";
  return surprises == 0 && expect && log ? 0 : 1;
}

// A process of the test: in the test's directory (args[0]) as drive T:,
// process number args[1], its expectations and surprises into args[2] and
// args[3]; args[4] "1" where the system swaps over files held open.
CHILD_BODY(torture_process) {
  testing_support::FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  return run_process(std::stoi(args.at(1)), args.at(4) == "1", args.at(2), args.at(3));
}

using TortureTest = DramTest;

TEST_F(TortureTest, ProcessesChangingOneDatabaseAtOnceLeaveItConsistent) {
  const bool swaps = dram_testing::swaps_over_open_files("T:");
  const auto [table, base] = dram_testing::write_torture_start(file("USER"), swaps, SHORT_OF_GROWTH);

  std::vector<testing_support::Child> processes;
  for (int p = 0; p < PROCESSES; ++p) {
    processes.push_back(testing_support::Child::body(
        "torture_process", {dir.path(), std::to_string(p), file("expect." + std::to_string(p)),
                            file("log." + std::to_string(p)), swaps ? "1" : "0"}));
  }
  for (int p = 0; p < PROCESSES; ++p) {
    int code = processes[p].wait();
    std::ifstream log(file("log." + std::to_string(p)));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(code, 0) << "process " << p << ":\n" << text.str();
  }

  std::string ctl = testing_support::read_file(file("USER.CTL"));
  std::string idx = testing_support::read_file(file("USER.IDX"));
  for (const std::string& fault : index_check::faults(ctl, idx, true)) ADD_FAILURE() << fault;
  // Enlarged on the way; where swaps are refused under open handles, only
  // once a process runs alone, if at all.
  if (swaps) {
    EXPECT_GT(index_check::table_size(idx), table);
  }
  {
    // The sysop's checker agrees: nothing to name in what the engine wrote.
    Block checked(Block::User);
    CHECK_REPORT report;
    ASSERT_EQ(DRAM_CHECK(checked.b, &report), 0);
    for (const CHECK_FAULT& f : report.faults) ADD_FAILURE() << FAULT_NAME(f.kind) << ": " << f.text;
  }

  // Live names and how many owning slots lead to a live record of each.
  std::map<std::string, int> live = index_check::live_names(ctl, idx);
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  dram_testing::expect_torture_start_kept(blk, live, base);
  for (int p = 0; p < PROCESSES; ++p) {
    std::ifstream expect(file("expect." + std::to_string(p)));
    for (int k = 0; k < KEYS; ++k) {
      int state = -1;
      expect >> state;
      std::string name = key_name(p, k);
      int16_t r = blk.read(name.c_str());
      switch (state) {
        case LIVE:
          EXPECT_EQ(r, 0) << name;
          EXPECT_EQ(live[index_check::upper(name)], 1) << name;
          break;
        case DELETED: EXPECT_TRUE(r == 1 || r == -1) << name << " " << r; break;
        case ABSENT: EXPECT_EQ(r, -1) << name; break;
        default: ADD_FAILURE() << "no expectation for " << name;
      }
      if (state != LIVE) {
        EXPECT_EQ(live.count(index_check::upper(name)), 0u) << name;
      }
    }
  }
}

}  // namespace
