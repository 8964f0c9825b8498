// The index swap under open handles, on every system: while other
// processes hold USER.IDX open and keep opening it, rebuilds are tried
// again and again. USER.IDX must open whole every time (an open that finds
// no index, or one cut short, is a fault), every record must read back,
// and the pair must check clean at the end. Where the system refuses to
// replace an open file (Windows), the rebuild says the index is in use and
// the old one stays; on Linux the rebuilds swap.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dram/check.h"
#include "dram/dram.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/support/child.h"

namespace {

using namespace dram;
using dram_testing::Block;
using dram_testing::DramTest;
using testing_support::Child;

constexpr int RECORDS = 200;
constexpr auto RUN_FOR = std::chrono::milliseconds(1500);

std::string name_of(int i) { return "CALLER " + std::to_string(i); }

// Lock retries wait for real, a millisecond each, so that a reader waits
// out a rebuild's locks.
class ShortRealPauses : public dos::EnvWrapper {
 public:
  ShortRealPauses() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~ShortRealPauses() override { dos::set_env(previous_); }
  void delay_ms(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

 private:
  dos::Env* previous_;
};

// Whether a read of record i through blk found it as the fixture wrote it
// (a busy answer did nothing and counts as neither).
bool read_back(const Block& blk, int i, int* busy) {
  int16_t r = blk.read(name_of(i).c_str());
  if (r == DRAM_BUSY) {
    ++*busy;
    return true;
  }
  return r == 0 && blk->USER_REC->USER_CALLER_NO == static_cast<uint32_t>(i);
}

// An opener in the test's directory (args[0]) as drive T:, for args[1] ms.
// With args[2] "hold" it opens the pair once and keeps it open, reading;
// otherwise it opens, reads one record and closes, over and over. It tells
// "opens N faults F busy B" at the end.
CHILD_BODY(swap_opener) {
  testing_support::FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  fake.set_disk_syncs(false);
  ShortRealPauses pauses;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args.at(1)));
  const bool hold = args.at(2) == "hold";
  int opens = 0, faults = 0, busy = 0;
  Block held(Block::User, 1);
  if (hold && held.op(DRAM_CODE_OPEN) != 0) ++faults;
  for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
    int i = 1 + k % RECORDS;
    if (hold) {
      faults += read_back(held, i, &busy) ? 0 : 1;
      continue;
    }
    Block blk(Block::User, 1);
    ++opens;
    if (blk.op(DRAM_CODE_OPEN) != 0) {
      ++faults;  // no index, or not a whole one, at this instant
      continue;
    }
    faults += read_back(blk, i, &busy) ? 0 : 1;
  }
  testing_support::tell_parent("opens " + std::to_string(opens) + " faults " + std::to_string(faults) + " busy " +
                               std::to_string(busy));
  return 0;
}

class SwapTest : public DramTest {
 protected:
  SwapTest() { fake.set_disk_syncs(false); }
};

TEST_F(SwapTest, TheIndexOpensWholeWhileRebuildsAreTriedUnderOpenHandles) {
  dram_fixture::Database db(176);
  for (int i = 1; i <= RECORDS; ++i) db.add_user({name_of(i), static_cast<uint32_t>(i)});
  db.write(file("USER"));

  const std::string ms = std::to_string(RUN_FOR.count());
  std::vector<Child> openers;
  for (const char* how : {"hold", "hold", "reopen", "reopen"}) {
    openers.push_back(Child::body("swap_opener", {dir.path(), ms, how}));
  }
  int swaps = 0, in_use = 0, busy = 0;
  {
    ShortRealPauses pauses;
    Block blk(Block::User, 1);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    for (auto until = std::chrono::steady_clock::now() + RUN_FOR; std::chrono::steady_clock::now() < until;) {
      int16_t r = blk.op(DRAM_CODE_REORG);
      if (r == 0) {
        ++swaps;
      } else if (r == DRAM_INDEX_IN_USE) {
        ++in_use;
      } else if (r == DRAM_BUSY) {
        ++busy;
      } else {
        ADD_FAILURE() << "a rebuild gave " << r << " (error " << dos::last_error() << ")";
      }
    }
  }
  for (Child& c : openers) {
    std::string told = c.read_line();
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(told.find(" faults 0 "), std::string::npos) << told;
    std::printf("opener: %s\n", told.c_str());
  }
  std::printf("rebuilds: %d swapped, %d said the index is in use, %d busy\n", swaps, in_use, busy);
  EXPECT_GT(swaps + in_use, 0);
#if defined(__linux__)
  EXPECT_GT(swaps, 0);  // a rename over an open file is Linux's to give
#endif

  Block checked(Block::User, 1);
  CHECK_REPORT report;
  ASSERT_EQ(DRAM_CHECK(checked.b, &report), 0);
  for (const CHECK_FAULT& f : report.faults) ADD_FAILURE() << FAULT_NAME(f.kind) << ": " << f.text;
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  for (int i = 1; i <= RECORDS; ++i) EXPECT_EQ(blk.read(name_of(i).c_str()), 0) << name_of(i);
}

}  // namespace
