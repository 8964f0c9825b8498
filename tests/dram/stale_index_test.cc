// The engine on a network file system whose client still leads the index's
// name to the file another node renamed away (the old index, now the
// backup), made to happen through the table of Linux calls: an open of the
// pair, and an add on a block that follows the swap, return an I/O error and
// write nothing; neither takes the old file for the index.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dos/linux_calls.h"
#include "dram/dram.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"

namespace {

using dram_testing::Block;
namespace calls = dos::linux_calls;

std::string stale_name;    // an open of a host path ending so ...
std::string opened_instead;  // ... opens this one

class StaleIndexTest : public dram_testing::DramTest {
 protected:
  StaleIndexTest() {
    fake.set_var("DOS_NETWORK", "1");
    calls::Calls c = calls::kernel_calls();
    c.open = [](const char* path, int flags, mode_t mode) {
      std::string p = path;
      bool stale = !stale_name.empty() && p.size() >= stale_name.size() &&
                   p.compare(p.size() - stale_name.size(), stale_name.size(), stale_name) == 0;
      return calls::kernel_calls().open(stale ? opened_instead.c_str() : path, flags, mode);
    };
    c.pause_ms = [](uint64_t) {};
    previous_ = calls::set(c);
    dram_fixture::Database db(176);
    db.add_user({"ALICE", 1});
    db.write(file("USER"));
  }
  ~StaleIndexTest() override {
    calls::set(previous_);
    stale_name.clear();
  }
  // Another node's swap: the index's old file is now USER.BAK, a new one
  // is USER.IDX; this machine's client still leads USER.IDX to the old.
  void swapped_elsewhere() {
    std::filesystem::create_hard_link(file("USER.IDX"), file("USER.BAK"));
    std::filesystem::copy_file(file("USER.IDX"), file("USER.NDX"));
    std::filesystem::rename(file("USER.NDX"), file("USER.IDX"));
    stale_name = "/USER.IDX";
    opened_instead = file("USER.BAK");
  }
  std::string pair() const {
    return testing_support::read_file(file("USER.CTL")) + testing_support::read_file(file("USER.IDX")) +
           testing_support::read_file(file("USER.BAK"));
  }

  calls::Calls previous_;
};

TEST_F(StaleIndexTest, AnOpenOfThePairFails) {
  swapped_elsewhere();
  std::string before = pair();
  Block blk(Block::User, 1);
  EXPECT_NE(blk.op(dram::DRAM_CODE_OPEN), 0);
  EXPECT_EQ(pair(), before);
}

TEST_F(StaleIndexTest, AnAddOnABlockThatFollowsTheSwapFailsAndWritesNothing) {
  Block blk(Block::User, 1);
  ASSERT_EQ(blk.op(dram::DRAM_CODE_OPEN), 0);
  swapped_elsewhere();
  std::string before = pair();
  EXPECT_EQ(blk.add({"BOB", 2}, dram::DRAM_CODE_ADD_NO_SCAN), dram::DRAM_IO_ERROR);
  EXPECT_EQ(pair(), before);
}

}  // namespace
