// The keyed read (codes 4 and 9) on databases written by the independent
// fixture writer, and its locks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dram/dram.h"
#include "dram/fileio.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/support/child.h"

namespace {

using namespace dram;
using dram_fixture::Caller;
using dram_fixture::crc16;
using dram_fixture::Database;
using dram_fixture::SAME_HASH_1;
using dram_fixture::SAME_HASH_2;
using dram_testing::Block;
using dram_testing::DramTest;
using testing_support::FakeEnv;

// A reader of the table of OnlyALockingReaderAsksAboutLocksBeyondTheTokens:
// its RECORD_LOCKING, the read's result and the pauses it made.
struct Reader {
  int16_t locking;
  int16_t result;
  int delays;
};

class ReadTest : public DramTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(crc16(SAME_HASH_1), crc16(SAME_HASH_2));
    Database db(176);
    db.add_user({"Abc", 1001, 'T', 0, 0, "first"});
    db.add_user({"Joe Smith", 1002, 'S', 1});  // deleted
    db.add_user({SAME_HASH_1, 1003});
    db.add_user({SAME_HASH_2, 1004});
    db.write(file("USER"));
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  }
  int reads() const { return fake.calls(FakeEnv::Call::Read); }

  Block blk{Block::User};
};

TEST_F(ReadTest, FindsByNameWithoutRegardToCaseAndLeavesItsStateInTheBlock) {
  for (const char* key : {"abc", "ABC", "aBc"}) {
    EXPECT_EQ(blk.read(key), 0) << key;
    EXPECT_STREQ(blk->STRING_KEY, "ABC");
    EXPECT_STREQ(blk->USER_REC->USER_NAME, "Abc");
    EXPECT_STREQ(blk->USER_REC->USER_HOME, "first");
    EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 1001u);
    EXPECT_EQ(blk->IDX_REC->HASH_PTR, 1);
    EXPECT_EQ(blk->IDX_REC->HASH_CODE, 0x3994);
    EXPECT_EQ(blk->IDXFPOS, 924u);  // home position 153, slot 154
    EXPECT_EQ(blk->DATFPOS, 176u);
    EXPECT_EQ(DAT_REC[134], 'T');
    EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
    EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  }
}

TEST_F(ReadTest, DeletedRecordIsFoundAndReportedByItsFlag) {
  EXPECT_EQ(blk.read("joe smith"), 1);
  EXPECT_EQ(blk->USER_REC->USER_DELETED, 1);
  EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 1002u);
  EXPECT_EQ(blk->DATFPOS, 352u);
}

// A slot or record that cannot be read is an error, never absence: a client
// counting what it finds would otherwise count short.
TEST_F(ReadTest, UnreadableSlotOrRecordIsAnErrorNotAbsence) {
  fake.fail(FakeEnv::Call::Read, 1, dos::ERR_IO, -1);  // the home slot on
  EXPECT_EQ(blk.read("abc"), DRAM_IO_ERROR);
  fake.fail(FakeEnv::Call::Read, 2, dos::ERR_IO, -1);  // the slot reads, its record not
  EXPECT_EQ(blk.read("abc"), DRAM_IO_ERROR);
  fake.fail(FakeEnv::Call::Read, 0);
  EXPECT_EQ(blk.read("abc"), 0);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
}

TEST_F(ReadTest, AbsentNameAndClosedBlock) {
  EXPECT_EQ(blk.read("nobody at all"), -1);
  EXPECT_EQ(blk->IDX_REC->HASH_PTR, 0);  // the empty slot that ended the search
  EXPECT_STREQ(blk->STRING_KEY, "NOBODY AT ALL");

  ASSERT_EQ(blk.op(DRAM_CODE_CLOSE), 0);
  int calls = reads();
  EXPECT_EQ(blk.read("abc"), -1);
  EXPECT_STREQ(blk->STRING_KEY, "abc");  // not even hashed
  EXPECT_EQ(blk.read("abc"), -1);
  EXPECT_EQ(reads(), calls);
}

TEST_F(ReadTest, Code9FindsByHashCodeAndNumber) {
  struct Case { uint16_t hash; uint32_t number; int16_t result; };
  const Case cases[] = {
      {0x3994, 1001, 0},
      {0x3994, 1002, -1},              // right code, another caller's number
      {crc16("Joe Smith"), 1002, 1},
      {0x3995, 1001, -1},              // another code
      {crc16(SAME_HASH_1), 1004, 0},   // the second record on a shared sequence
  };
  for (const Case& c : cases) {
    std::strcpy(blk->STRING_KEY, "whatever");
    blk->HASH_KEY = c.hash;
    blk->BINARY_KEY = c.number;
    EXPECT_EQ(blk.op(DRAM_CODE_READ_HASH), c.result) << c.hash << " " << c.number;
    EXPECT_STREQ(blk->STRING_KEY, "whatever");
    if (c.result >= 0) {
      EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, c.number);
    }
  }
}

TEST_F(ReadTest, KeysOfOneHashCodeAreEachFoundByTheirOwnKey) {
  int before = reads();
  EXPECT_EQ(blk.read(SAME_HASH_1), 0);
  EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 1003u);
  int first = reads() - before;
  before = reads();
  EXPECT_EQ(blk.read("pete field20"), 0);
  EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 1004u);
  int second = reads() - before;
  EXPECT_EQ(first, 2);       // a slot and its record
  EXPECT_EQ(second, 4);      // one more slot and one more record fetch
}

TEST_F(ReadTest, OtherKeyTypesNeverMatch) {
  blk->DAT_KEYTYPE = 2;
  int before = reads();
  EXPECT_EQ(blk.read("abc"), -1);
  EXPECT_EQ(reads() - before, 3);  // the slot, its record, the empty slot after it
}

TEST_F(ReadTest, IndexMadeMalformedAfterTheOpenIsNotProbed) {
  testing_support::write_file(file("USER.IDX"), std::string(3025, '\0'));
  int before = reads();
  EXPECT_EQ(blk.read("abc"), -1);
  EXPECT_EQ(reads(), before);
}

TEST_F(ReadTest, AReaderWithoutLocksIsNotKeptOutByTheLockRanges) {
  dos::Handle dat = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  dos::Handle idx = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(dat, 0, 176), 0);
  ASSERT_EQ(dos::lock(idx, 0, 6), 0);
  EXPECT_EQ(blk.read("abc"), 0);
  EXPECT_EQ(fake.delay_calls(), 0);
  dos::close(dat);
  dos::close(idx);
}

TEST_F(ReadTest, ClientHoldsTheDataLockAcrossReadAndRewrite) {
  blk->RECORD_LOCKING = 1;
  dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  dos::Handle other_idx = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  std::string before = testing_support::read_file(file("USER.CTL"));

  ASSERT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  ASSERT_EQ(blk.read("abc"), 0);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 1);  // the read worked under it and left it
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  EXPECT_NE(dos::lock(other, 0, 176), 0);
  ASSERT_EQ(dos::lock(other_idx, 0, 6), 0);
  dos::unlock(other_idx, 0, 6);

  blk->USER_REC->USER_PRIVEL = 'S';
  ASSERT_EQ(SEEKFILE(blk->DAT_HANDLE, blk->IDX_REC->HASH_PTR * 176u, 0), 0);
  ASSERT_EQ(WRITEFILE(blk->DAT_HANDLE, blk->USER_REC, 176), 176);
  UNLOCK_DAT(blk.b);
  EXPECT_EQ(dos::lock(other, 0, 176), 0);

  before[176 + 134] = 'S';
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), before);
  dos::close(other);
  dos::close(other_idx);
}

// The locks of the protocol are only ever on the tokens, so a reader that
// takes none does not ask about the live slots and records beyond them; a
// locking reader still does (here a lock outside the protocol refuses it).
// Windows may refuse a transfer of locked bytes itself, whoever asks (Wine
// does not): there only the locking reader is checked.
TEST_F(ReadTest, OnlyALockingReaderAsksAboutLocksBeyondTheTokens) {
  std::vector<Reader> readers{Reader{1, DRAM_IO_ERROR, 20}};
#if !defined(_WIN32)
  readers.push_back(Reader{0, 0, 0});
#endif
  dos::Handle dat = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  dos::Handle idx = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(dat, 176, 100000), 0);  // every record
  ASSERT_EQ(dos::lock(idx, 6, 100000), 0);    // every slot
  for (Reader r : readers) {
    SCOPED_TRACE("RECORD_LOCKING " + std::to_string(r.locking));
    FakeEnv clock;
    blk->RECORD_LOCKING = r.locking;
    EXPECT_EQ(blk.read("abc"), r.result);
    EXPECT_EQ(clock.delay_calls(), r.delays);
  }
  dos::close(dat);
  dos::close(idx);
}

// A client that does not lock still asks about locks on the tokens' bytes:
// its add reads the header slot, which another holds, and is refused
// before it writes anything.
TEST_F(ReadTest, AReadOfATokenAsksAboutLocksWithoutLockingToo) {
  const std::string ctl = testing_support::read_file(file("USER.CTL"));
  dos::Handle idx = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(idx, 0, 6), 0);  // the index's token
  FakeEnv clock;
  blk->RECORD_LOCKING = 0;
  EXPECT_EQ(blk.add({"NEWCOMER", 99}, DRAM_CODE_ADD_NO_SCAN), DRAM_IO_ERROR);
  EXPECT_EQ(clock.delay_calls(), 20);
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);
  dos::close(idx);
}

TEST_F(ReadTest, LockHeldElsewhereGivesBusyAndChangesNothing) {
  blk->RECORD_LOCKING = 1;
  struct Held { const char* name; uint32_t length; };
  for (Held held : {Held{"T:\\USER.CTL", 176}, Held{"T:\\USER.IDX", 6}}) {
    FakeEnv clock;
    dos::Handle other = dos::open(held.name, dos::OPEN_READWRITE);
    ASSERT_EQ(dos::lock(other, 0, held.length), 0);
    int before = clock.calls(FakeEnv::Call::Read);
    EXPECT_EQ(blk.read("abc"), DRAM_BUSY) << held.name;
    EXPECT_EQ(clock.calls(FakeEnv::Call::Read), before);  // nothing probed
    EXPECT_STREQ(blk->STRING_KEY, "abc");
    EXPECT_EQ(clock.delay_calls(), 20);
    EXPECT_EQ(clock.delayed_ms(), 10000u);
    EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
    EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
    dos::close(other);
  }
  // Whatever the read took it gave back: another handle locks both ranges.
  dos::Handle dat = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  EXPECT_EQ(dos::lock(dat, 0, 176), 0);
  dos::close(dat);
  EXPECT_EQ(blk.read("abc"), 0);
}

// Stacked on the dos layer in a child process: on its third pause it asks
// the parent to release the lock ("r"), and waits until the parent has
// (its input ends).
class AskParentOnThirdPause : public dos::EnvWrapper {
 public:
  AskParentOnThirdPause() : EnvWrapper(dos::env()) { dos::set_env(this); }
  int pauses = 0;
  void delay_ms(uint32_t) override {
    if (++pauses != 3) return;
    testing_support::tell_parent("r");
    testing_support::wait_for_parent();
  }
};

CHILD_BODY(reader_asking_on_third_pause) {
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  AskParentOnThirdPause env;
  Block reader(Block::User, 1);
  if (reader.op(DRAM_CODE_OPEN) != 0) return 91;
  if (reader.read("abc") != 0) return 92;
  if (env.pauses != 3) return 93;
  if (reader->USER_REC->USER_CALLER_NO != 1001) return 94;
  return 0;
}

TEST_F(ReadTest, ReaderInAnotherProcessWaitsOutTheLockThenSucceeds) {
  blk->RECORD_LOCKING = 1;
  ASSERT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  testing_support::Child reader = testing_support::Child::body("reader_asking_on_third_pause", {dir.path()});
  // The reader ends early when it is not refused three times.
  ASSERT_EQ(reader.read_line(), "r") << "the reader ended early, status " << reader.wait();
  UNLOCK_DAT(blk.b);
  EXPECT_EQ(reader.wait(), 0);
}

// ---- Fixtures built for one case each ----

using ReadFixtureTest = DramTest;

TEST_F(ReadFixtureTest, MessageAreaRecordsAreHashedByNameAndMatchedByNumber) {
  Database db(16);
  db.add_msg({"Abc", 1001});
  db.add_msg({"ABC", 2002});            // same name, another caller: same sequence
  db.add_msg({"Joe Smith", 1002, 'T', 1});
  db.write(file("USER_MSG"));
  Block blk(Block::Msg);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);

  struct Case { const char* name; uint32_t number; int16_t result; };
  const Case cases[] = {
      {"abc", 1001, 0}, {"abc", 2002, 0}, {"abc", 3003, -1}, {"joe smith", 1002, 1}, {"joe smith", 1001, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blk.read(c.name, c.number), c.result) << c.name << " " << c.number;
    if (c.result >= 0) {
      EXPECT_EQ(blk->USER_MSG_REC->USER_MSG_CALLER_NO, c.number);
      EXPECT_EQ(blk->USER_MSG_REC->USER_MSG_PRIOR_READ, 7);
    }
  }
  blk->HASH_KEY = crc16("Abc");
  blk->BINARY_KEY = 2002;
  EXPECT_EQ(blk.op(DRAM_CODE_READ_HASH), 0);
}

TEST_F(ReadFixtureTest, FullTableIsProbedOnceThroughAndTheReadGivesUp) {
  Database db(176);
  db.add_user({"Somebody", 1});
  for (uint16_t p = 0; p < 503; ++p) db.set_slot(p, 0, 0, 0x1111, 1);
  db.write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  int before = fake.calls(FakeEnv::Call::Read);
  EXPECT_EQ(blk.read("abc"), -1);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Read) - before, 503);  // every slot, no record
  // The last slot of the sequence: one step short of home, (153 - 57) mod 503.
  EXPECT_EQ(blk->IDXFPOS, Database::slot_at(96));
}

TEST_F(ReadFixtureTest, RecordNotWhollyReadNeverMatchesWhateverTheBufferHolds) {
  // The slot of "xyz" points at record 1, which holds "ABC": reading "xyz"
  // leaves "ABC" in the record buffer. The slot of "abc" then points at a
  // record that cannot be read whole: past the end, no match; cut short by
  // the end (a data file truncated), an error.
  struct Case { const char* what; uint16_t ptr; size_t cut; int16_t result; };
  for (Case c : {Case{"past the end", 50, 0, -1}, Case{"cut short", 2, 100, DRAM_IO_ERROR}}) {
    Database db(176);
    db.ctl += dram_fixture::user_record({"ABC", 1001});
    db.ctl += dram_fixture::user_record({"ABC", 1001}).substr(0, c.cut);
    db.set_slot(Database::home(crc16("XYZ"), 503), 0, 0, crc16("XYZ"), 1);
    db.set_slot(Database::home(0x3994, 503), 0, 0, 0x3994, c.ptr);
    db.write(file("USER"));
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    EXPECT_EQ(blk.read("xyz"), -1);
    EXPECT_STREQ(reinterpret_cast<char*>(DAT_REC + 1), "ABC");
    EXPECT_EQ(blk.read("abc"), c.result) << c.what;
  }
}

}  // namespace
