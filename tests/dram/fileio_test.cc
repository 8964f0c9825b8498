// Record I/O: pieces, the retry rhythm, seeks and record fetches; and the
// lock routines on their own.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dram/dram.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"

namespace {

using namespace dram;
using dram_testing::Block;
using dram_testing::DramTest;
using testing_support::FakeEnv;

// Stacked on the FakeEnv: records the size of every raw read and write and
// refuses chosen ones (1-based, reads and writes counted together) as a
// range locked elsewhere would.
class TransferLog : public dos::EnvWrapper {
 public:
  // The environment current at construction becomes the target, and the destructor puts it back.
  // Logs must therefore be destroyed in the reverse order of their creation, which block scope
  // gives.
  TransferLog() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~TransferLog() override { dos::set_env(previous_); }

  // Refused transfers are listed too, with the size that was asked for.
  std::vector<uint32_t> sizes;
  std::set<int> refuse;

  int32_t read(dos::Handle h, void* buf, uint32_t count) override {
    return refused(count) ? -1 : target()->read(h, buf, count);
  }
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override {
    return refused(count) ? -1 : target()->write(h, buf, count);
  }

 private:
  bool refused(uint32_t count) {
    // Recording comes first, so that the length of the list is the 1-based number of the present
    // call, the same numbering that refuse uses.
    sizes.push_back(count);
    if (refuse.count(static_cast<int>(sizes.size())) == 0) return false;
    // The error code matters as much as the -1: it marks the failure as a lock refusal, which the
    // transfer routines retry.
    dos::set_error(dos::ERR_LOCKED);
    return true;
  }
  dos::Env* previous_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Each byte is 7 more than the one before, modulo 256: 1, 8, 15 and so on. A read that starts a
  // few bytes off therefore does not match.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

class FileIoTest : public DramTest {
 protected:
  void SetUp() override {
    testing_support::write_file(file("DATA.BIN"), pattern(1000));
    h = dos::open("T:\\DATA.BIN", dos::OPEN_READWRITE);
    ASSERT_GT(h, 0);
  }
  void TearDown() override { dos::close(h); }
  dos::Handle h = -1;
};

TEST_F(FileIoTest, ReadsInPiecesOf512) {
  struct Case { int32_t at; int16_t count; int16_t result; std::vector<uint32_t> sizes; };
  // A piece asks for at most 512 bytes, and the loop ends when the count is met or a read returns
  // 0. From 900, the first read asks for 176 and gets 100; the second asks for the missing 76 and
  // gets none, so the result is 100.
  const Case cases[] = {
      {0, 176, 176, {176}},
      {0, 768, 768, {512, 256}},
      {0, 1000, 1000, {512, 488}},
      {900, 176, 100, {176, 76}},  // the end comes first: what was left, then 0
      {1000, 176, 0, {176}},       // at the end: 0 at once
      {0, 0, 0, {}},               // no call
      {0, -5, 0, {}},
  };
  for (const Case& c : cases) {
    TransferLog log;
    std::vector<char> buf(1024, 'x');
    ASSERT_EQ(SEEKFILE(h, static_cast<LONGINTEGER>(c.at), 0), 0);
    EXPECT_EQ(READFILE(h, buf.data(), c.count), c.result) << c.at << " " << c.count;
    EXPECT_EQ(log.sizes, c.sizes) << c.at << " " << c.count;
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(c.result)),
              pattern(1000).substr(static_cast<size_t>(c.at), static_cast<size_t>(c.result)));
    // The buffer was filled with 'x' and is larger than any count used here, so this index is
    // valid and shows that nothing was stored past the result.
    EXPECT_EQ(buf[static_cast<size_t>(c.result)], 'x');
  }
  // Reaching the end of the file is not a refusal and costs no pause.
  EXPECT_EQ(fake.delay_calls(), 0);
}

TEST_F(FileIoTest, RefusalsAreRetriedEvery500msTwentyTimesPerCall) {
  struct Case { std::set<int> refuse; int16_t count; int16_t result; int pauses; };
  // Twenty retries follow the first attempt, so 20 refusals still end in success on call 21, while
  // a 21st refusal gives -1. In the last row call 11 moves the first 512 bytes, calls 12 to 21
  // bring the refusals to 20, and call 22 is the 21st. The result is then -1, not the 512 bytes
  // already moved.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 176, 176, 5},  // refused 5 times, then served
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 176, 176, 20},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 176, -1, 20},
      // Refusals are counted over the whole call, across pieces: 10 before the
      // first piece is served and 11 before the second.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}, 768, -1, 20},
  };
  for (const Case& c : cases) {
    // A new clock for each case starts the pause count at zero. It must be declared before the
    // log, which wraps whatever environment is current and passes the delays down to it.
    FakeEnv clock;
    TransferLog log;
    log.refuse = c.refuse;
    char buf[1024];
    ASSERT_EQ(SEEKFILE(h, 0, 0), 0);
    EXPECT_EQ(READFILE(h, buf, c.count), c.result);
    EXPECT_EQ(clock.delay_calls(), c.pauses);
    EXPECT_EQ(clock.delayed_ms(), 500u * static_cast<unsigned>(c.pauses));
  }
}

TEST_F(FileIoTest, WritesInPiecesAndStopsWhenNothingIsWritten) {
  {
    TransferLog log;
    std::string data = pattern(768);
    ASSERT_EQ(SEEKFILE(h, 100, 0), 0);
    EXPECT_EQ(WRITEFILE(h, data.data(), 768), 768);
    EXPECT_EQ(log.sizes, (std::vector<uint32_t>{512, 256}));
    EXPECT_EQ(testing_support::read_file(file("DATA.BIN")).substr(100, 768), data);
  }
  {
    // The count starts from this call, so the writes of the block above do not matter. A write
    // that moves 0 bytes without an error is not retried: WRITEFILE returns the 512 bytes of the
    // first piece.
    fake.short_write(2, 0);  // the second piece: disk full
    std::string data(768, 'z');
    ASSERT_EQ(SEEKFILE(h, 0, 0), 0);
    EXPECT_EQ(WRITEFILE(h, data.data(), 768), 512);
    EXPECT_EQ(fake.delay_calls(), 0);
  }
  {
    TransferLog log;
    // Refusing 21 calls uses up the first attempt and all 20 retries; one fewer and the write
    // would succeed.
    for (int i = 1; i <= 21; ++i) log.refuse.insert(i);
    ASSERT_EQ(SEEKFILE(h, 0, 0), 0);
    EXPECT_LT(WRITEFILE(h, "abc", 3), 0);
    EXPECT_EQ(fake.delay_calls(), 20);
  }
}

TEST_F(FileIoTest, SeekReportsFailureAsMinusOne) {
  EXPECT_EQ(SEEKFILE(h, 528, 0), 0);
  // SEEKFILE returns 0 for success and not the new position, so a seek of 0 bytes from the current
  // place is used to see where the file pointer stands.
  EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_CURRENT), 528);
  fake.fail(FakeEnv::Call::Seek, 1);
  EXPECT_EQ(SEEKFILE(h, 0, 0), -1);
}

TEST_F(DramTest, FetchReadsRecordHashPtrOfTheSlot) {
  dram_fixture::Database db(176);
  for (uint32_t i = 1; i <= 4; ++i) db.add_user({"CALLER " + std::to_string(i), i});
  db.write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);

  // The slot is filled in by hand, so the fetch is tested without a search. The offset is the
  // record number times the record size: 3 * 176 = 528, since the first 176 bytes of the file come
  // before record 1.
  blk->IDX_REC->HASH_PTR = 3;
  EXPECT_EQ(FETCH_DAT_REC(blk.b), 176);
  EXPECT_EQ(blk->DATFPOS, 528u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(DAT_REC), 176), db.ctl.substr(528, 176));

  // Four records and the leading 176 bytes make a file of 880 bytes, so record 5 would start
  // exactly at its end. The fetch returns 0, not an error, and DATFPOS is still moved.
  blk->IDX_REC->HASH_PTR = 5;  // past the end of the data file
  EXPECT_EQ(FETCH_DAT_REC(blk.b), 0);
  EXPECT_EQ(blk->DATFPOS, 880u);
}

// ---- The lock routines ----

class LockTest : public DramTest {
 protected:
  void SetUp() override {
    dram_fixture::Database(176).write(file("USER"));
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    // Locks belong to a handle, so these second handles on the same files stand in for another
    // program, both to hold a range and to probe one.
    other_dat = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
    other_idx = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
    ASSERT_GT(other_dat, 0);
    ASSERT_GT(other_idx, 0);
  }
  void TearDown() override {
    dos::close(other_dat);
    dos::close(other_idx);
  }
  // Whether another handle could lock the range now (and lets it go again).
  static bool free_for_others(dos::Handle other, uint32_t offset, uint32_t length) {
    // A successful probe takes the range itself and must release it at once, or it would block the
    // block's own next lock.
    if (dos::lock(other, offset, length) != 0) return false;
    dos::unlock(other, offset, length);
    return true;
  }

  Block blk{Block::User};
  dos::Handle other_dat = -1, other_idx = -1;
};

TEST_F(LockTest, WithoutRecordLockingNothingIsCalledOrRecorded) {
  // The copy is compared before the unlock calls, so it shows that the lock calls alone leave the
  // active flags, offsets and lengths untouched.
  struct DRAM before = *blk.b;
  EXPECT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  EXPECT_EQ(LOCK_IDX(blk.b, 0, 6), 0);
  EXPECT_EQ(std::memcmp(&before, blk.b, sizeof before), 0);
  UNLOCK_IDX(blk.b);
  UNLOCK_DAT(blk.b);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Lock), 0);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Unlock), 0);
  EXPECT_TRUE(free_for_others(other_dat, 0, 176));
}

TEST_F(LockTest, LockRecordsTheRangeAndUnlockReleasesItOnce) {
  blk->RECORD_LOCKING = 1;
  // The locked ranges are the first 176 bytes of the data file and the first 6 of the index, ahead
  // of record 1 and slot 1. They keep out others who ask for the same ranges, while the records
  // and slots themselves can still be locked.
  EXPECT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  EXPECT_EQ(LOCK_IDX(blk.b, 0, 6), 0);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 1);
  EXPECT_EQ(blk->DAT_LOCK_OFFSET, 0u);
  EXPECT_EQ(blk->DAT_LOCK_LGTH, 176u);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 1);
  EXPECT_EQ(blk->IDX_LOCK_LGTH, 6u);
  EXPECT_FALSE(free_for_others(other_dat, 100, 1));
  EXPECT_FALSE(free_for_others(other_idx, 5, 1));
  EXPECT_TRUE(free_for_others(other_dat, 176, 176));  // the records stay free
  EXPECT_TRUE(free_for_others(other_idx, 6, 6));      // and so do the slots

  UNLOCK_IDX(blk.b);
  UNLOCK_DAT(blk.b);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  EXPECT_TRUE(free_for_others(other_dat, 0, 176));
  EXPECT_TRUE(free_for_others(other_idx, 0, 6));
  // Taken after the probes above, which unlock as well, so that only the second UNLOCK_DAT could
  // change it.
  int unlocks = fake.calls(FakeEnv::Call::Unlock);
  UNLOCK_DAT(blk.b);  // a second release does nothing
  EXPECT_EQ(fake.calls(FakeEnv::Call::Unlock), unlocks);
}

TEST_F(LockTest, RefusedLockIsAskedAgainInTheTransferRhythm) {
  blk->RECORD_LOCKING = 1;
  // Five refusals in a row, then the sixth request is granted: one pause after each refusal.
  fake.fail(FakeEnv::Call::Lock, 1, dos::ERR_LOCKED, 5);
  EXPECT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  EXPECT_EQ(fake.delay_calls(), 5);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 1);
  UNLOCK_DAT(blk.b);
}

TEST_F(LockTest, RangeHeldElsewhereGivesBusyAfterTwentyPauses) {
  blk->RECORD_LOCKING = 1;
  ASSERT_EQ(dos::lock(other_dat, 0, 176), 0);
  int locks = fake.calls(FakeEnv::Call::Lock);
  EXPECT_EQ(LOCK_DAT(blk.b, 0, 176), DRAM_BUSY);
  // One request and 20 retries, with a pause between each two: 20 * 500 ms gives the 10000 ms
  // below.
  EXPECT_EQ(fake.calls(FakeEnv::Call::Lock) - locks, 21);
  EXPECT_EQ(fake.delay_calls(), 20);
  EXPECT_EQ(fake.delayed_ms(), 10000u);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);  // nothing recorded, nothing to release
}

// A client's lock wait: how many retries, and each refusal told with the
// file and the time waited so far.
TEST_F(LockTest, LockWaitSetsTheRetriesAndTellsEachRefusal) {
  blk->RECORD_LOCKING = 1;
  std::strcpy(blk->DRAM_FNAME, "USER");
  ASSERT_EQ(dos::lock(other_idx, 0, 6), 0);
  std::vector<std::pair<std::string, uint32_t>> told;
  // The setting outlives this scope and context points at a local vector, so the previous setting
  // must be put back before the test ends.
  LockWait wait;
  wait.retries = 3;
  wait.context = &told;
  wait.on_refused = [](void* context, const char* file, uint32_t waited_ms) {
    static_cast<std::vector<std::pair<std::string, uint32_t>>*>(context)->emplace_back(file, waited_ms);
  };
  LockWait previous = set_lock_wait(wait);
  EXPECT_EQ(LOCK_IDX(blk.b, 0, 6), DRAM_BUSY);
  EXPECT_EQ(fake.delayed_ms(), 1500u);
  // Three retries make four requests, and each refusal is told before its pause, so the first
  // reports 0 ms. The last refusal is told too but is followed by no pause, which leaves 1500 ms
  // in all.
  std::vector<std::pair<std::string, uint32_t>> expected = {
      {"USER.IDX", 0}, {"USER.IDX", 500}, {"USER.IDX", 1000}, {"USER.IDX", 1500}};
  EXPECT_EQ(told, expected);

  wait.retries = 0;  // no wait: the first refusal ends the request
  told.clear();
  set_lock_wait(wait);
  EXPECT_EQ(LOCK_IDX(blk.b, 0, 6), DRAM_BUSY);
  // The clock's total is unchanged from the first request, so this one did not pause at all.
  EXPECT_EQ(fake.delayed_ms(), 1500u);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(LOCK_DAT(blk.b, 0, 176), 0);  // a free range is not a refusal
  EXPECT_EQ(told.size(), 1u);
  UNLOCK_DAT(blk.b);

  LockWait restored = set_lock_wait(previous);
  EXPECT_EQ(restored.retries, 0);
  EXPECT_EQ(previous.retries, 20);
}

TEST_F(LockTest, OtherLockFailureGivesBusyAtOnce) {
  blk->RECORD_LOCKING = 1;
  // Only a lock refusal is worth waiting for. Any other error ends the request without a pause,
  // yet returns the same DRAM_BUSY, so a caller cannot tell the two apart by the result.
  fake.fail(FakeEnv::Call::Lock, 1, dos::ERR_IO);
  EXPECT_EQ(LOCK_IDX(blk.b, 0, 6), DRAM_BUSY);
  EXPECT_EQ(fake.delay_calls(), 0);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
}

TEST_F(LockTest, OperationLocksReleaseWhatTheyTookWhenTheIndexIsBusy) {
  blk->RECORD_LOCKING = 1;
  // Only the index is held elsewhere, so the data lock is granted first and has to be given back
  // when the index lock fails. Both flags in held are then false, and the caller has nothing to
  // release.
  ASSERT_EQ(dos::lock(other_idx, 0, 6), 0);
  HELD_LOCKS held;
  EXPECT_EQ(LOCK_OPERATION(blk.b, true, &held), DRAM_BUSY);
  EXPECT_FALSE(held.dat || held.idx);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
  EXPECT_TRUE(free_for_others(other_dat, 0, 176));
}

TEST_F(LockTest, OperationLocksKeepALockTheBlockAlreadyHolds) {
  blk->RECORD_LOCKING = 1;
  ASSERT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  HELD_LOCKS held;
  ASSERT_EQ(LOCK_OPERATION(blk.b, true, &held), 0);
  // held names only the locks this call took itself. The data lock was there before, so
  // UNLOCK_OPERATION leaves it to whoever took it; otherwise an operation inside a longer lock
  // would end that lock early.
  EXPECT_FALSE(held.dat);
  EXPECT_TRUE(held.idx);
  UNLOCK_OPERATION(blk.b, held);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 1);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  EXPECT_FALSE(free_for_others(other_dat, 0, 176));
  EXPECT_TRUE(free_for_others(other_idx, 0, 6));
}

TEST_F(LockTest, CloseReleasesWhatIsStillRecorded) {
  blk->RECORD_LOCKING = 1;
  ASSERT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  ASSERT_EQ(LOCK_IDX(blk.b, 0, 6), 0);
  // Both locks are left in place on purpose: the close has to release them from the ranges
  // recorded in the block and clear the active flags.
  EXPECT_EQ(blk.op(DRAM_CODE_CLOSE), 0);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  EXPECT_TRUE(free_for_others(other_dat, 0, 176));
  EXPECT_TRUE(free_for_others(other_idx, 0, 6));
}

}  // namespace
