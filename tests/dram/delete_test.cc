// Delete and undelete (codes 10 and 11) on fixture databases: the two flags
// on the raw bytes, banned records, the refusals, and failed writes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dos/dos.h"
#include "dram/dram.h"
#include "tests/dram/blocks.h"
#include "tests/dram/faults.h"
#include "tests/dram/fixture.h"
#include "tests/dram/index_check.h"

namespace {

using namespace dram;
using dram_fixture::Caller;
using dram_fixture::crc16;
using dram_fixture::Database;
using dram_fixture::SAME_HASH_1;
using dram_fixture::SAME_HASH_2;
using dram_testing::Block;
using dram_testing::DramTest;
using index_check::Slot;
using index_check::slot;
using testing_support::FakeEnv;
using testing_support::read_file;

class DeleteTest : public DramTest {
 protected:
  void SetUp() override {
    db.add_user({"ABC", 1001, 'T', 0, 0, "first"});        // record 1
    db.add_user({"Banned Bob", 1002, 'T', 0, 1});          // record 2
    db.add_user({SAME_HASH_1, 1003});                      // record 3
    db.add_user({"Gone Gus", 1004, 'T', 1, 2});            // record 4: deleted and banned
    db.write(file("USER"));
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  }
  std::string ctl() const { return read_file(file("USER.CTL")); }
  std::string idx() const { return read_file(file("USER.IDX")); }
  // The slot that the fixture gave record number r (the first with that
  // record number, in file order).
  uint32_t slot_of(uint16_t r) const {
    for (uint32_t k = 1; k <= 503; ++k) {
      if (slot(db.idx, k).ptr == r) return k;
    }
    return 0;
  }
  int writes() const { return fake.calls(FakeEnv::Call::Write); }

  Database db{176};
  Block blk{Block::User};
};

TEST_F(DeleteTest, DeleteSetsBothFlagsAndUndeleteClearsThem) {
  const std::string data = ctl(), index = idx();
  std::string deleted_data = data, deleted_index = index;
  deleted_data[176] = 1;
  deleted_index[6 * slot_of(1)] = 1;

  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "abc"), 0);
  EXPECT_STREQ(blk->STRING_KEY, "ABC");
  EXPECT_EQ(ctl(), deleted_data);  // nothing but the two flags changed
  EXPECT_EQ(idx(), deleted_index);
  EXPECT_EQ(blk->USER_REC->USER_DELETED, 1);
  EXPECT_EQ(blk->IDX_REC->HASH_DEL_FLG, 1);
  EXPECT_EQ(blk->IDXFPOS, 6 * slot_of(1));
  EXPECT_EQ(blk->DATFPOS, 176u);
  EXPECT_EQ(blk.read("abc"), 1);

  int before_again = writes();
  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "abc"), 0);  // again: the same flags written again
  EXPECT_EQ(writes() - before_again, 2);
  EXPECT_EQ(ctl(), deleted_data);
  EXPECT_EQ(idx(), deleted_index);

  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "Abc"), 0);
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);
  EXPECT_EQ(blk.read("abc"), 0);

  int before = writes();
  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "abc"), 0);  // live already: nothing written
  EXPECT_EQ(writes(), before);
}

TEST_F(DeleteTest, BannedRecordIsNotDeletedButMayBeUndeleted) {
  const std::string data = ctl(), index = idx();
  int before = writes();
  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "banned bob"), 1);
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);
  EXPECT_STREQ(blk->USER_REC->USER_NAME, "Banned Bob");
  EXPECT_EQ(blk->USER_REC->USER_BANNED, 1);

  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "gone gus"), 0);
  EXPECT_EQ(ctl()[4 * 176], 0);
  EXPECT_EQ(slot(idx(), slot_of(4)).del, 0);
  EXPECT_EQ(blk.read("gone gus"), 0);
  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "gone gus"), 1);  // banned by any non-zero value
}

TEST_F(DeleteTest, RefusedWithoutLockingOrHashing) {
  struct Case { const char* what; int16_t keytype; bool close; };
  for (Case c : {Case{"message area", KEY_USER_MSG, false}, Case{"key type 2", 2, false},
                 Case{"closed block", KEY_USER, true}}) {
    Block other(Block::User, 1);
    ASSERT_EQ(other.op(DRAM_CODE_OPEN), 0);
    other->DAT_KEYTYPE = c.keytype;
    if (c.close) other.op(DRAM_CODE_CLOSE);
    int calls = fake.calls(FakeEnv::Call::Read) + fake.calls(FakeEnv::Call::Lock) + writes();
    for (int16_t code : {DRAM_CODE_DELETE, DRAM_CODE_UNDELETE}) {
      EXPECT_EQ(other.by_name(code, "abc"), -1) << c.what;
      EXPECT_STREQ(other->STRING_KEY, "abc") << c.what;
    }
    EXPECT_EQ(fake.calls(FakeEnv::Call::Read) + fake.calls(FakeEnv::Call::Lock) + writes(), calls) << c.what;
  }
}

TEST_F(DeleteTest, AbsentNameLeavesTheLastRecordOfItsCodeInTheBuffer) {
  ASSERT_EQ(crc16(SAME_HASH_1), crc16(SAME_HASH_2));
  for (int16_t code : {DRAM_CODE_DELETE, DRAM_CODE_UNDELETE}) {
    EXPECT_EQ(blk.by_name(code, SAME_HASH_2), -1);
    EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 1003u);
    EXPECT_EQ(blk.by_name(code, "nobody at all"), -1);
  }
  EXPECT_EQ(writes(), 0);
}

TEST_F(DeleteTest, UndeleteBringsRecordAndSlotBackIntoAgreement) {
  // The record says deleted, its slot live: only the record is written.
  std::string data = ctl();
  data[176] = 1;
  testing_support::write_file(file("USER.CTL"), data);
  int before = writes();
  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "abc"), 0);
  EXPECT_EQ(writes() - before, 1);
  EXPECT_EQ(ctl(), db.ctl);
  EXPECT_EQ(idx(), db.idx);
}

TEST_F(DeleteTest, UndeleteOfANameTakenOverByAnAddIsAbsent) {
  ASSERT_EQ(blk.by_name(DRAM_CODE_DELETE, "abc"), 0);
  ASSERT_EQ(blk.add({"New Caller", 2001}, DRAM_CODE_ADD), 0);
  EXPECT_EQ(index_check::name_of(ctl().substr(176, 176)), "New Caller");
  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "abc"), -1);
  EXPECT_EQ(blk.read("abc"), -1);
}

// A re-used slot first on the sequence, pointing at the record that took
// its record over and now holds the key: delete and undelete mark the slot
// that owns the record, so that its flag keeps describing the record.
TEST_F(DeleteTest, ReusedSlotIsPassedOverForTheSlotThatOwnsTheRecord) {
  Database reused(176);
  uint16_t code = crc16("ABC");
  uint16_t home = Database::home(code, 503), next = (home + Database::step(code, 503)) % 503;
  reused.ctl += dram_fixture::user_record({"ABC", 1001});
  reused.set_slot(home, 1, 1, code, 1);
  reused.set_slot(next, 0, 0, code, 1);
  dram_fixture::put16(reused.idx, 2, 1);
  reused.write(file("USER"));

  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "abc"), 0);
  EXPECT_EQ(slot(idx(), next + 1u), (Slot{1, 0, code, 1}));
  EXPECT_EQ(slot(idx(), home + 1u), (Slot{1, 1, code, 1}));
  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "abc"), 0);
  EXPECT_EQ(idx(), reused.idx);
  EXPECT_EQ(ctl(), reused.ctl);
}

TEST_F(DeleteTest, LockHeldElsewhereGivesBusy) {
  blk->RECORD_LOCKING = 1;
  dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(other, 0, 176), 0);
  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "abc"), DRAM_BUSY);
  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "gone gus"), DRAM_BUSY);
  EXPECT_EQ(writes(), 0);
  dos::close(other);
  EXPECT_EQ(blk.by_name(DRAM_CODE_DELETE, "abc"), 0);
}

// Delete writes the record before the slot, undelete the slot before the
// record: whichever write fails, the slot never says deleted while its
// record is live, so no add takes a live record over.
TEST_F(DeleteTest, FailedWriteNeverLeavesALiveRecordBehindADeletedSlot) {
  struct Case { int16_t code; const char* name; uint16_t record; };
  for (Case c : {Case{DRAM_CODE_DELETE, "abc", 1}, Case{DRAM_CODE_UNDELETE, "gone gus", 4}}) {
    for (write_faults::Kind kind : {write_faults::Kind::DiskFull, write_faults::Kind::WritesFail}) {
      for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(std::string(c.name) + ", " + write_faults::name(kind) + " at write " + std::to_string(n));
        db.write(file("USER"));
        write_faults::arm(fake, kind, n);
        EXPECT_EQ(blk.by_name(c.code, c.name), DRAM_IO_ERROR);
        write_faults::disarm(fake);
        uint8_t record_flag = static_cast<uint8_t>(ctl()[c.record * 176u]);
        uint8_t slot_flag = slot(idx(), slot_of(c.record)).del;
        EXPECT_FALSE(slot_flag != 0 && record_flag == 0);
        EXPECT_EQ(blk.read(c.name), record_flag);
        // An add of another name takes the record over only if both say deleted.
        EXPECT_EQ(blk.add({"Someone Else", 3000}, DRAM_CODE_ADD), 0);
        bool taken = index_check::name_of(ctl().substr(c.record * 176u, 176)) == "Someone Else";
        EXPECT_TRUE(!taken || (slot_flag != 0 && record_flag != 0));
        EXPECT_EQ(blk.by_name(c.code, c.name), taken ? -1 : 0);  // the same call made again
      }
    }
  }
}

}  // namespace
