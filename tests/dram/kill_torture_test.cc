// Torture with kills: several processes add, delete, undelete, read and now
// and then rebuild one database at once, all with RECORD_LOCKING set, while
// the test kills one of them every few milliseconds and starts
// it again. Each process notes in a journal of its own, with one write
// each, the operation it is about to run and then its result, so that what
// it was told survives its kill; the operation a kill interrupted leaves its
// key unknown. At the end the checker finds only leftovers, the repair mends
// them, and every key acknowledged live is live exactly once; one
// acknowledged deleted or absent is not live. Where the system refuses to
// rename over a file that others hold open (Wine), a rebuild may answer
// that the index is in use, and the table is made large enough for the run,
// since no enlargement can take its place while the others run.
//
// The run is short in ctest; VORAN_TORTURE_SECONDS=600 makes it long:
//   VORAN_TORTURE_SECONDS=600 build/bin/dram_tests --gtest_filter='KillTorture*'

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "dram/repair.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/dram/index_check.h"
#include "tests/support/child.h"

namespace {

using namespace dram;
using dram_testing::Block;
using dram_testing::DramTest;
using testing_support::Child;

constexpr int PROCESSES = 4;
constexpr int KEYS = 40;  // per process
constexpr int SHORT_OF_GROWTH = 77;  // records there from the start: this few short of 3/4 of the table

enum State { ABSENT, LIVE, DELETED, UNKNOWN };
enum Op { ADD3, ADD7, DELETE, UNDELETE, READ, REBUILD };

std::string key_name(int process, int k) { return "W" + std::to_string(process) + " KEY " + std::to_string(k); }

// Lock retries wait for real, a millisecond each, so that a process waits
// out another's operation.
class ShortRealPauses : public dos::EnvWrapper {
 public:
  ShortRealPauses() : EnvWrapper(dos::env()) { dos::set_env(this); }
  void delay_ms(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// What a key is after an operation that returned r, from what it was.
State after(Op op, int16_t r, State was) {
  if (r == DRAM_BUSY) return was;
  if (r == DRAM_IO_ERROR) return UNKNOWN;
  switch (op) {
    case ADD3:
    case ADD7: return r == 0 || r == -1 ? LIVE : UNKNOWN;  // -1: a live record has the key
    case DELETE: return r == 0 ? DELETED : r == -1 ? ABSENT : UNKNOWN;
    case UNDELETE: return r == 0 ? LIVE : r == -1 ? ABSENT : UNKNOWN;
    case READ: return r == 0 ? LIVE : r == 1 ? DELETED : r == -1 ? ABSENT : UNKNOWN;
    case REBUILD: return was;
  }
  return UNKNOWN;
}

// Whether r is what an operation may return for a key that is what it was,
// on a system that swaps over files held open or not.
bool expected(Op op, int16_t r, State was, bool swaps) {
  if (r == DRAM_BUSY || was == UNKNOWN) return true;
  switch (op) {
    case ADD3:
    case ADD7: return was == LIVE ? r == -1 : r == 0;
    case DELETE:
    case UNDELETE: return was == LIVE ? r == 0 : was == DELETED ? r == 0 || r == -1 : r == -1;
    case READ: return was == LIVE ? r == 0 : was == DELETED ? r == 1 || r == -1 : r == -1;
    case REBUILD: return r == 0 || (!swaps && r == DRAM_INDEX_IN_USE);
  }
  return false;
}

// The keys' states from a journal: "I k op" before an operation, "D k op r"
// after it, "S ..." for a surprise (added to surprises, one line each). An
// I without its D leaves k unknown.
std::vector<State> replay(const std::string& journal, std::string* surprises) {
  std::vector<State> state(KEYS, ABSENT);
  std::istringstream in(journal);
  std::string line;
  int pending = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    char tag = 0;
    int k = 0, op = 0, r = 0;
    words >> tag >> k >> op >> r;
    if (tag == 'I') {
      if (pending >= 0) state[pending] = UNKNOWN;  // the incarnation before was killed in it
      pending = k;
    } else if (tag == 'D' && words) {
      state[k] = after(static_cast<Op>(op), static_cast<int16_t>(r), state[k]);
      pending = -1;
    } else if (tag == 'S') {
      *surprises += line.substr(2) + "\n";
    }
  }
  if (pending >= 0) state[pending] = UNKNOWN;
  return state;
}

#ifndef O_BINARY
constexpr int O_BINARY = 0;  // no text mode to leave
#endif

void note(int fd, const std::string& line) {
  if (::write(fd, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) std::_Exit(3);
}

// One incarnation of a process: on until it is killed. Its arguments: the
// test's directory (drive T:), the process number, the incarnation, the
// journal, and "1" where the system swaps over files held open.
CHILD_BODY(kill_torture_process) {
  // A kill loses nothing the kernel has: the disk is not waited for.
  testing_support::FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  fake.set_disk_syncs(false);
  int process = std::stoi(args.at(1)), incarnation = std::stoi(args.at(2));
  const std::string& journal_file = args.at(3);
  const bool swaps = args.at(4) == "1";
  ShortRealPauses pauses;
  std::string surprises;
  std::vector<State> state = replay(testing_support::read_file(journal_file), &surprises);
  int fd = ::open(journal_file.c_str(), O_WRONLY | O_APPEND | O_BINARY);
  if (fd < 0) return 4;
  std::mt19937 random(static_cast<unsigned>(7919 * process + 104729 * incarnation + 1));
  Block blk(Block::User, 1);
  if (blk.op(DRAM_CODE_OPEN) != 0) return 5;
  for (;;) {
    int k = static_cast<int>(random() % KEYS), roll = static_cast<int>(random() % 1000);
    // Out of 1000: 10 rebuilds, 240 adds of code 3, 200 of code 7, 150
    // deletes, 100 undeletes, 300 reads.
    Op op = roll < 10    ? REBUILD
            : roll < 250 ? ADD3
            : roll < 450 ? ADD7
            : roll < 600 ? DELETE
            : roll < 700 ? UNDELETE
                         : READ;
    std::string name = key_name(process, k);
    note(fd, "I " + std::to_string(k) + " " + std::to_string(op) + "\n");
    int16_t r;
    switch (op) {
      case ADD3: r = blk.add({name, static_cast<uint32_t>(process * 1000 + k)}, DRAM_CODE_ADD); break;
      case ADD7: r = blk.add({name, static_cast<uint32_t>(process * 1000 + k)}, DRAM_CODE_ADD_NO_SCAN); break;
      case DELETE: r = blk.by_name(DRAM_CODE_DELETE, name.c_str()); break;
      case UNDELETE: r = blk.by_name(DRAM_CODE_UNDELETE, name.c_str()); break;
      case READ: r = blk.read(name.c_str()); break;
      case REBUILD: r = blk.op(DRAM_CODE_REORG); break;
    }
    std::string done = "D " + std::to_string(k) + " " + std::to_string(op) + " " + std::to_string(r) + "\n";
    if (!expected(op, r, state[k], swaps)) {
      done += "S " + name + " op " + std::to_string(op) + " gave " + std::to_string(r) + "\n";
    }
    note(fd, done);
    state[k] = after(op, r, state[k]);
  }
}

class KillTortureTest : public DramTest {
 protected:
  KillTortureTest() { fake.set_disk_syncs(false); }
};

TEST_F(KillTortureTest, ProcessesKilledAndRestartedLoseNothingAcknowledged) {
  const char* long_run = std::getenv("VORAN_TORTURE_SECONDS");
  const auto run_for = std::chrono::milliseconds(long_run != nullptr ? std::atoi(long_run) * 1000 : 2000);
  const bool swaps = dram_testing::swaps_over_open_files("T:");
  const auto [table, base] = dram_testing::write_torture_start(file("USER"), swaps, SHORT_OF_GROWTH);

  std::vector<Child> processes;
  std::vector<int> incarnations(PROCESSES, 0);
  auto start = [&](int p) {
    Child c = Child::body("kill_torture_process", {dir.path(), std::to_string(p), std::to_string(incarnations[p]),
                                                   file("journal." + std::to_string(p)), swaps ? "1" : "0"});
    if (static_cast<size_t>(p) < processes.size()) {
      processes[p] = std::move(c);
    } else {
      processes.push_back(std::move(c));
    }
    ++incarnations[p];
  };
  for (int p = 0; p < PROCESSES; ++p) {
    testing_support::write_file(file("journal." + std::to_string(p)), "");
    start(p);
  }
  std::mt19937 random(12345);
  int kills = 0;
  for (auto began = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - began < run_for;) {
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    int p = static_cast<int>(random() % PROCESSES);
    ASSERT_TRUE(processes[p].running()) << "process " << p << " ended by itself: " << processes[p].wait();
    processes[p].kill();
    ASSERT_EQ(processes[p].wait(), testing_support::KILLED);
    ++kills;
    start(p);
  }
  for (Child& c : processes) {
    c.kill();
    c.wait();
  }

  {
    Block checked(Block::User, 1);
    CHECK_REPORT report;
    ASSERT_EQ(DRAM_CHECK(checked.b, &report), 0);
    for (const CHECK_FAULT& f : report.faults) {
      EXPECT_TRUE(f.leftover()) << FAULT_NAME(f.kind) << ": " << f.text;
    }
    REPAIR_REPORT repair;
    ASSERT_EQ(repair_database(checked.b, &repair), 0);
    ASSERT_EQ(DRAM_CHECK(checked.b, &report), 0);
    for (const CHECK_FAULT& f : report.faults) {
      ADD_FAILURE() << "after repair: " << FAULT_NAME(f.kind) << ": " << f.text;
    }
  }

  // Live records by name, through the slots that own them.
  std::map<std::string, int> live = index_check::live_names(testing_support::read_file(file("USER.CTL")),
                                                            testing_support::read_file(file("USER.IDX")));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  dram_testing::expect_torture_start_kept(blk, live, base);
  std::string surprises;
  int acknowledged_live = 0;
  for (int p = 0; p < PROCESSES; ++p) {
    std::vector<State> state = replay(testing_support::read_file(file("journal." + std::to_string(p))), &surprises);
    for (int k = 0; k < KEYS; ++k) {
      std::string name = key_name(p, k);
      int16_t r = blk.read(name.c_str());
      if (state[k] == LIVE) {
        ++acknowledged_live;
        EXPECT_EQ(r, 0) << name;
        EXPECT_EQ(live[name], 1) << name;
      } else if (state[k] != UNKNOWN) {
        EXPECT_NE(r, 0) << name << " is live, its process was told " << state[k];
      }
      EXPECT_LE(live[name], 1) << name;
    }
  }
  EXPECT_EQ(surprises, "") << "answers that the keys' states did not allow";
  std::printf("%d kills; %d keys acknowledged live, each live once\n", kills, acknowledged_live);
}

}  // namespace
