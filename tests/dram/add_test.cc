// Add (codes 3 and 7) and SRCH_DEL, checked on the raw bytes of databases
// written by the independent fixture writer; the add's writes swept with
// failures.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dram/add.h"
#include "dram/dram.h"
#include "dram/fileio.h"
#include "tests/dram/blocks.h"
#include "tests/dram/faults.h"
#include "tests/dram/fixture.h"
#include "tests/dram/index_check.h"

namespace {

using namespace dram;
using dram_fixture::Caller;
using dram_fixture::crc16;
using dram_fixture::Database;
using dram_testing::Block;
using dram_testing::DramTest;
using index_check::Slot;
using index_check::slot;
using testing_support::FakeEnv;
using testing_support::read_file;

// "abc": code 0x3994, home position 153 (slot 154, byte 924), step 57.
constexpr uint16_t ABC = 0x3994;
constexpr uint16_t ABC_HOME = 153;
constexpr uint16_t ABC_NEXT = 210;

// Adds in batches for the scope of this object, as the import makes them.
struct BatchMode {
  bool previous = set_batch_adds(true);
  ~BatchMode() { set_batch_adds(previous); }
};

class AddTest : public DramTest {
 protected:
  std::string ctl() const { return read_file(file("USER.CTL")); }
  std::string idx() const { return read_file(file("USER.IDX")); }
  // The slot of table position p in the index file now.
  Slot at(uint16_t p) const { return slot(idx(), p + 1u); }
  int writes() const { return fake.calls(FakeEnv::Call::Write); }
  void open(Block& blk) const { ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0); }
};

TEST_F(AddTest, FirstAddLandsAtTheHomeSlotWithCountOne) {
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_CREATE), 0);
  Caller abc{"abc", 1001, 'T', 0, 0, "first"};
  EXPECT_EQ(blk.add(abc), 0);

  EXPECT_EQ(ctl(), std::string(176, '\0') + dram_fixture::user_record(abc));
  EXPECT_EQ(dram_fixture::get16(ctl(), 176 + 154), ABC);  // USER_HASH_CODE
  std::string index = idx();
  EXPECT_EQ(slot(index, 154), (Slot{0, 0, ABC, 1}));
  EXPECT_EQ(dram_fixture::get16(index, 924 + 4), 1);  // HASH_PTR at byte 928
  EXPECT_EQ(index_check::record_count(index), 1);
  EXPECT_EQ(index_check::slots_in_use(index).size(), 1u);
  EXPECT_EQ(index.size(), 3024u);

  EXPECT_STREQ(blk->STRING_KEY, "ABC");
  EXPECT_EQ(blk->DATFPOS, 176u);
  EXPECT_EQ(blk->IDXFPOS, 924u);
  EXPECT_EQ(blk->USER_REC->USER_HASH_CODE, ABC);
  EXPECT_EQ(blk->IDX_REC->HASH_CODE, 1);  // the header as written
  EXPECT_EQ(blk->IDX_REC->HASH_PTR, 0);
  EXPECT_EQ(blk.read("ABC"), 0);
  EXPECT_STREQ(blk->USER_REC->USER_HOME, "first");
}

TEST_F(AddTest, FirstAddOfAMessageAreaRecord) {
  Block blk(Block::Msg);
  ASSERT_EQ(blk.op(DRAM_CODE_CREATE), 0);
  Caller joe{"Joe Smith", 4242};
  EXPECT_EQ(blk.add(joe), 0);
  std::string data = read_file(file("USER_MSG.CTL"));
  EXPECT_EQ(data, std::string(16, '\0') + dram_fixture::msg_record(joe));
  uint16_t code = crc16("Joe Smith");
  EXPECT_EQ(slot(read_file(file("USER_MSG.IDX")), Database::home(code, 503) + 1u), (Slot{0, 0, code, 1}));
  EXPECT_EQ(blk->USER_MSG_REC->USER_MSG_HASH_CODE, code);
  EXPECT_EQ(blk.read("joe smith", 4242), 0);
}

TEST_F(AddTest, LiveDuplicateIsRefusedAndNothingIsWritten) {
  Database db(176);
  db.add_user({"ABC", 1001, 'T', 0, 0, "stored"});
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);
  std::string data = ctl(), index = idx();
  int before = writes();
  // The client's record with its hash-code field not yet set, which an add
  // that went through would set.
  std::string record = dram_fixture::user_record({"abc", 2002, 'T', 0, 0, "new"});
  dram_fixture::put16(record, dram_fixture::user::HASH_CODE, 0);
  std::memcpy(blk->USER_REC, record.data(), record.size());
  std::strcpy(blk->STRING_KEY, "abc");
  EXPECT_EQ(blk.op(DRAM_CODE_ADD), -1);
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);
  EXPECT_STREQ(blk->STRING_KEY, "ABC");
  EXPECT_STREQ(blk->USER_REC->USER_HOME, "new");      // the client's record is left alone
  EXPECT_EQ(blk->USER_REC->USER_HASH_CODE, 0);        // its hash-code field too
  EXPECT_EQ(blk->IDX_REC->HASH_PTR, 1);               // the duplicate's slot
  EXPECT_EQ(blk->IDXFPOS, Database::slot_at(ABC_HOME));
  EXPECT_EQ(blk->DATFPOS, 176u);
  EXPECT_STREQ(reinterpret_cast<char*>(DAT_REC + 71), "stored");
}

// A key whose record reads as live, through whatever slot, is never taken
// over: a re-used slot whose record now holds the key, or a slot marked
// deleted whose record is live.
TEST_F(AddTest, RecordHoldingTheKeyLiveIsADuplicateWhateverItsSlotSays) {
  struct Case { const char* what; uint8_t del, re_used, record_flag; };
  const Case cases[] = {
      {"re-used slot first", 1, 1, 0},
      {"deleted slot, live record", 1, 0, 0},
  };
  for (const Case& c : cases) {
    Database db(176);
    db.ctl += dram_fixture::user_record({"ABC", 1001, 'T', c.record_flag});
    db.set_slot(ABC_HOME, c.del, c.re_used, ABC, 1);
    if (c.re_used != 0) db.set_slot(ABC_NEXT, c.record_flag, 0, ABC, 1);  // the owning slot
    dram_fixture::put16(db.idx, 2, 1);
    db.write(file("USER"));
    Block blk(Block::User);
    open(blk);
    EXPECT_EQ(blk.add({"abc", 2002}), -1) << c.what;
    EXPECT_EQ(ctl(), db.ctl) << c.what;
    EXPECT_EQ(idx(), db.idx) << c.what;
  }
}

// Where the record and its slot go when the key's sequence offers a deleted
// record, or a slot to pass over.
TEST_F(AddTest, DeletedRecordOnTheSequenceIsTakenOver) {
  struct Case {
    const char* what;
    std::function<void(Database&)> lay_out;
    int16_t code;
    uint16_t slot_at, record;  // where the new slot and record land
    uint16_t count;            // the record count after the add
  };
  auto zed_deleted_at_home = [](Database& db, uint8_t re_used) {
    db.ctl += dram_fixture::user_record({"Zed", 7, 'T', 1});
    db.set_slot(ABC_HOME, 1, re_used, crc16("Zed"), 1);
    dram_fixture::put16(db.idx, 2, 1);
  };
  const Case cases[] = {
      {"same key, deleted", [](Database& db) { db.add_user({"ABC", 9, 'T', 1}); }, DRAM_CODE_ADD, ABC_HOME, 1, 1},
      {"another key, deleted", [&](Database& db) { zed_deleted_at_home(db, 0); }, DRAM_CODE_ADD_NO_SCAN,
       ABC_HOME, 1, 1},
      {"the same key met later wins",
       [&](Database& db) {
         zed_deleted_at_home(db, 0);
         db.ctl += dram_fixture::user_record({"ABC", 8, 'T', 1});
         db.set_slot(ABC_NEXT, 1, 0, ABC, 2);
         dram_fixture::put16(db.idx, 2, 2);
       },
       DRAM_CODE_ADD, ABC_NEXT, 2, 2},
      {"same key, record deleted, its slot still live",
       [](Database& db) {
         db.ctl += dram_fixture::user_record({"ABC", 9, 'T', 1});
         db.set_slot(ABC_HOME, 0, 0, ABC, 1);
         dram_fixture::put16(db.idx, 2, 1);
       },
       DRAM_CODE_ADD, ABC_HOME, 1, 1},
      {"same key, deleted, behind a re-used slot: its own slot further on",
       [](Database& db) {
         db.ctl += dram_fixture::user_record({"ABC", 9, 'T', 1});
         db.set_slot(ABC_HOME, 1, 1, ABC, 1);
         db.set_slot(ABC_NEXT, 1, 0, ABC, 1);
         dram_fixture::put16(db.idx, 2, 1);
       },
       DRAM_CODE_ADD, ABC_NEXT, 1, 1},
      {"two deleted records of other keys on it: the first is taken",
       [&](Database& db) {
         zed_deleted_at_home(db, 0);
         db.ctl += dram_fixture::user_record({"Yan", 8, 'T', 1});
         db.set_slot(ABC_NEXT, 1, 0, crc16("Yan"), 2);
         dram_fixture::put16(db.idx, 2, 2);
       },
       DRAM_CODE_ADD_NO_SCAN, ABC_HOME, 1, 2},
      {"a deleted record cut short by the end of the file is not taken",
       [&](Database& db) {
         db.ctl += dram_fixture::user_record({"Zed", 7, 'T', 1}).substr(0, 100);
         db.set_slot(ABC_HOME, 1, 0, crc16("Zed"), 1);
       },
       DRAM_CODE_ADD_NO_SCAN, ABC_NEXT, 1, 1},
      {"re-used slot passed over, code 3", [&](Database& db) { zed_deleted_at_home(db, 1); }, DRAM_CODE_ADD,
       ABC_NEXT, 2, 2},
      {"re-used slot passed over, code 7", [&](Database& db) { zed_deleted_at_home(db, 1); },
       DRAM_CODE_ADD_NO_SCAN, ABC_NEXT, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db(176);
    c.lay_out(db);
    db.write(file("USER"));
    Block blk(Block::User);
    open(blk);
    Caller abc{"abc", 2002, 'T', 0, 0, "new"};
    ASSERT_EQ(blk.add(abc, c.code), 0);
    std::string data = ctl(), index = idx();
    EXPECT_EQ(data.substr(c.record * 176u, 176), dram_fixture::user_record(abc));
    EXPECT_EQ(slot(index, c.slot_at + 1u), (Slot{0, 0, ABC, c.record}));
    EXPECT_EQ(index_check::record_count(index), c.count);
    EXPECT_EQ(data.size(), 176u * (c.count + 1u));
    // Every other slot is as it was.
    for (uint32_t k = 1; k <= 503; ++k) {
      if (k != c.slot_at + 1u) {
        EXPECT_EQ(slot(index, k), slot(db.idx, k)) << k;
      }
    }
    EXPECT_EQ(blk.read("abc"), 0);
    EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 2002u);
  }
}

// The only deleted record lies on another key's sequence: code 3 takes it
// over through SRCH_DEL, code 7 appends and leaves it deleted.
TEST_F(AddTest, DeletedRecordElsewhereIsClaimedByCode3Only) {
  for (int16_t code : {DRAM_CODE_ADD, DRAM_CODE_ADD_NO_SCAN}) {
    SCOPED_TRACE(code);
    Database db(176);
    db.add_user({"Joe Smith", 5, 'T', 1});
    db.add_user({"Mary Jones", 6});
    db.write(file("USER"));
    uint16_t joe = Database::home(crc16("Joe Smith"), 503);
    ASSERT_NE(joe, ABC_HOME);
    Block blk(Block::User);
    open(blk);
    ASSERT_EQ(blk.add({"abc", 2002}, code), 0);
    std::string data = ctl(), index = idx();
    EXPECT_EQ(slot(index, ABC_HOME + 1u).code, ABC);
    if (code == DRAM_CODE_ADD) {
      EXPECT_EQ(slot(index, ABC_HOME + 1u), (Slot{0, 0, ABC, 1}));
      EXPECT_EQ(slot(index, joe + 1u), (Slot{1, 1, crc16("Joe Smith"), 1}));  // re-used now
      EXPECT_EQ(index_check::record_count(index), 2);
      EXPECT_EQ(data.size(), 3 * 176u);
      EXPECT_EQ(index_check::name_of(data.substr(176, 176)), "abc");
      EXPECT_EQ(blk.read("joe smith"), -1);
      EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "joe smith"), -1);
    } else {
      EXPECT_EQ(slot(index, ABC_HOME + 1u), (Slot{0, 0, ABC, 3}));
      EXPECT_EQ(slot(index, joe + 1u), (Slot{1, 0, crc16("Joe Smith"), 1}));
      EXPECT_EQ(index_check::record_count(index), 3);
      EXPECT_EQ(data.size(), 4 * 176u);
      EXPECT_EQ(blk.read("joe smith"), 1);
      EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "joe smith"), 0);
      EXPECT_EQ(blk.read("joe smith"), 0);
    }
    EXPECT_EQ(blk.read("abc"), 0);
    EXPECT_EQ(blk.read("mary jones"), 0);
    EXPECT_TRUE(index_check::faults(ctl(), idx(), true).empty());
  }
}

// Two names of one hash code: the second takes the first's deleted record
// through the scan, is deleted in turn, and is added again. The re-used slot
// that comes first on the sequence now points at a deleted record with the
// key: no duplicate, so the add takes the record back through the key's own
// slot.
TEST_F(AddTest, KeyDeletedBehindAReusedSlotIsAddedAgain) {
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_CREATE), 0);
  ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_1, 1}), 0);
  ASSERT_EQ(blk.by_name(DRAM_CODE_DELETE, dram_fixture::SAME_HASH_1), 0);
  ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_2, 2}), 0);  // claims record 1
  ASSERT_EQ(ctl().size(), 2 * 176u);
  ASSERT_EQ(blk.by_name(DRAM_CODE_DELETE, dram_fixture::SAME_HASH_2), 0);
  ASSERT_EQ(blk.read(dram_fixture::SAME_HASH_2), 1);

  EXPECT_EQ(blk.add({dram_fixture::SAME_HASH_2, 3}), 0);
  EXPECT_EQ(blk.read(dram_fixture::SAME_HASH_2), 0);
  EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 3u);
  EXPECT_EQ(blk.read(dram_fixture::SAME_HASH_1), -1);
  EXPECT_EQ(ctl().size(), 2 * 176u);
  EXPECT_EQ(index_check::record_count(idx()), 1);
  EXPECT_EQ(blk.add({dram_fixture::SAME_HASH_2, 4}), -1);  // live now: a duplicate
  for (const std::string& fault : index_check::faults(ctl(), idx(), true)) ADD_FAILURE() << fault;
}

// A slot that says deleted while its record is live (a hex editor, a client
// that rewrote the record, a peer that died in an undelete) hands over
// nothing: neither as the candidate on the key's sequence nor to the scan,
// which goes on to a record that is deleted indeed. The slot stays as it is,
// for the checker to name.
TEST_F(AddTest, SlotMarkedDeletedOverALiveRecordIsPassedOver) {
  struct Case { const char* what; bool on_sequence; bool deleted_elsewhere; int16_t code; uint16_t record; };
  const Case cases[] = {
      {"candidate on the sequence, code 7", true, false, DRAM_CODE_ADD_NO_SCAN, 3},
      {"candidate on the sequence, code 3", true, false, DRAM_CODE_ADD, 3},
      {"scan, nothing else deleted", false, false, DRAM_CODE_ADD, 3},
      {"scan goes on to a deleted record", false, true, DRAM_CODE_ADD, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db(176);
    Caller zed{"Zed", 7, 'T', 0, 0, "still here"};
    db.ctl += dram_fixture::user_record(zed);
    uint16_t zed_at = c.on_sequence ? ABC_HOME : Database::home(crc16("Zed"), 503);
    db.set_slot(zed_at, 1, 0, crc16("Zed"), 1);  // the flag a hex editor set
    uint16_t old_at = 400;
    db.ctl += dram_fixture::user_record({"Old Timer", 8, 'T', c.deleted_elsewhere ? uint8_t{1} : uint8_t{0}});
    db.set_slot(old_at, c.deleted_elsewhere ? 1 : 0, 0, crc16("Old Timer"), 2);
    dram_fixture::put16(db.idx, 2, 2);
    db.write(file("USER"));
    Block blk(Block::User);
    open(blk);
    ASSERT_EQ(blk.add({"abc", 2002}, c.code), 0);

    std::string data = ctl(), index = idx();
    EXPECT_EQ(data.substr(176, 176), dram_fixture::user_record(zed));
    EXPECT_EQ(slot(index, zed_at + 1u), (Slot{1, 0, crc16("Zed"), 1}));
    EXPECT_EQ(index_check::name_of(data.substr(c.record * 176u, 176)), "abc");
    uint16_t abc_at = c.on_sequence ? ABC_NEXT : ABC_HOME;
    EXPECT_EQ(slot(index, abc_at + 1u), (Slot{0, 0, ABC, c.record}));
    EXPECT_EQ(blk.read("abc"), 0);
  }
}

// A header that counts more records than the data file holds (after the
// placeholder) is a damaged pair: the add refuses it rather than enlarge the
// index for records that are not there, and writes nothing.
TEST_F(AddTest, RecordCountPastTheDataFileIsRefused) {
  struct Case { const char* what; uint16_t count; size_t records; int16_t result; };
  const Case cases[] = {
      {"count over an empty data file", 58142, 0, -1},
      {"count over the placeholder alone", 1, 1, -1},
      {"one more than the records", 3, 3, -1},
      {"as many as the records", 2, 3, 0},
      {"fewer: an add stopped before its header", 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db(176);
    db.ctl.assign(176 * c.records, '\0');
    dram_fixture::put16(db.idx, 2, c.count);
    db.write(file("USER"));
    Block blk(Block::User);
    open(blk);
    for (int16_t code : {DRAM_CODE_ADD, DRAM_CODE_ADD_NO_SCAN}) {
      int before = writes();
      int16_t result = blk.add({"abc", 2002}, code);
      EXPECT_EQ(result, c.result) << code;
      if (result != 0) {
        EXPECT_EQ(writes(), before);
        EXPECT_EQ(ctl(), db.ctl);
        EXPECT_EQ(idx(), db.idx);
      }
      blk.by_name(DRAM_CODE_DELETE, "abc");
    }
    EXPECT_EQ(idx().size(), 3024u);  // never enlarged
  }
}

TEST_F(AddTest, SrchDelReadsTheTableInLargeBlocksAndClaimsTheLastSlot) {
  Database db(176);
  db.add_user({"Mary Jones", 6});
  db.ctl += dram_fixture::user_record({"Old Timer", 7, 'T', 1});
  db.set_slot(501, 1, 1, crc16("Someone"), 2);  // re-used: never claimed again
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);

  int reads = fake.calls(FakeEnv::Call::Read);
  LONGINTEGER position = 1;
  EXPECT_EQ(SRCH_DEL(blk.b, &position), 0);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Read) - reads, 1);  // the whole table at once
  EXPECT_EQ(writes(), 0);

  db.set_slot(502, 1, 0, crc16("Old Timer"), 2);  // slot 503, the last
  db.write(file("USER"));
  EXPECT_EQ(SRCH_DEL(blk.b, &position), 0);
  EXPECT_EQ(position, 2 * 176u);
  EXPECT_EQ(slot(idx(), 503), (Slot{1, 1, crc16("Old Timer"), 2}));
  EXPECT_EQ(blk->IDXFPOS, 503 * 6u);
  EXPECT_EQ(SRCH_DEL(blk.b, &position), 0);
  EXPECT_EQ(position, 0u);  // claimed once only
}

// A table larger than one block: the claims go in file order across the
// blocks' edges (slot 8192 ends the first block, 8193 begins the second).
TEST_F(AddTest, SrchDelClaimsInFileOrderAcrossItsBlocks) {
  Database db(176, 16127);
  for (uint16_t p : {8192, 8191, 16126}) {
    std::string name = "Gone " + std::to_string(p);
    uint16_t number = static_cast<uint16_t>(db.ctl.size() / 176);
    db.ctl += dram_fixture::user_record({name, number, 'T', 1});
    db.set_slot(p, 1, 0, crc16(name), number);
  }
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);
  for (LONGINTEGER expected_slot : {8192u, 8193u, 16127u}) {
    int reads = fake.calls(FakeEnv::Call::Read);
    LONGINTEGER position = 0;
    EXPECT_EQ(SRCH_DEL(blk.b, &position), 0);
    EXPECT_EQ(blk->IDXFPOS, expected_slot * 6u);
    EXPECT_EQ(slot(idx(), expected_slot).re_used, 1);
    EXPECT_EQ(position, slot(idx(), expected_slot).ptr * 176u);
    // A block per 8192 slots up to the claim, and the claimed record's flag.
    EXPECT_EQ(fake.calls(FakeEnv::Call::Read) - reads, static_cast<int>((expected_slot - 1) / 8192 + 2));
  }
  LONGINTEGER position = 1;
  EXPECT_EQ(SRCH_DEL(blk.b, &position), 0);
  EXPECT_EQ(position, 0u);
}

// Stacked on the FakeEnv: where each raw write lands, and each sync, in
// order.
class WriteLog : public dos::EnvWrapper {
 public:
  struct Write {
    dos::Handle handle;
    int32_t at;      // SYNC for a sync of the handle
    uint32_t count;
    bool operator==(const Write&) const = default;
    friend void PrintTo(const Write& w, std::ostream* os) {
      if (w.at == SYNC) {
        *os << "sync of handle " << w.handle;
      } else {
        *os << "handle " << w.handle << " at " << w.at << ", " << w.count << " bytes";
      }
    }
  };
  static constexpr int32_t SYNC = -1;
  WriteLog() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~WriteLog() override { dos::set_env(previous_); }
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override {
    writes.push_back({h, target()->seek(h, 0, dos::SEEK_FROM_CURRENT), count});
    return target()->write(h, buf, count);
  }
  int sync(dos::Handle h) override {
    writes.push_back({h, SYNC, 0});
    return target()->sync(h);
  }
  std::vector<Write> writes;

 private:
  dos::Env* previous_;
};

// The writes of an add, in order: a claim by SRCH_DEL, if any, then the
// record, synced before its slot is written, and the header slot, which is
// written also when the record count stays; the index is synced before the
// add returns.
TEST_F(AddTest, WritesTheRecordItsSlotAndTheHeaderInThatOrder) {
  struct Case {
    const char* what;
    std::function<void(Database&)> lay_out;
    int16_t code;
    bool claims;          // SRCH_DEL claims Joe Smith's slot first
    uint32_t record_at;   // where the record goes
    uint16_t count;       // the header's record count after the add
  };
  const Case cases[] = {
      {"append", [](Database& db) { db.add_user({"Mary Jones", 6}); }, DRAM_CODE_ADD_NO_SCAN, false, 352, 2},
      {"same key, deleted", [](Database& db) { db.add_user({"ABC", 9, 'T', 1}); }, DRAM_CODE_ADD, false, 176, 1},
      {"claim through SRCH_DEL",
       [](Database& db) {
         db.add_user({"Joe Smith", 5, 'T', 1});
         db.add_user({"Mary Jones", 6});
       },
       DRAM_CODE_ADD, true, 176, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db(176);
    c.lay_out(db);
    db.write(file("USER"));
    Block blk(Block::User);
    open(blk);
    std::vector<WriteLog::Write> want;
    if (c.claims) {
      uint16_t joe = Database::home(crc16("Joe Smith"), 503);
      want.push_back({blk->IDX_HANDLE, static_cast<int32_t>(Database::slot_at(joe)), 6});
    }
    want.push_back({blk->DAT_HANDLE, static_cast<int32_t>(c.record_at), 176});
    want.push_back({blk->DAT_HANDLE, WriteLog::SYNC, 0});
    want.push_back({blk->IDX_HANDLE, static_cast<int32_t>(Database::slot_at(ABC_HOME)), 6});
    want.push_back({blk->IDX_HANDLE, 0, 6});
    want.push_back({blk->IDX_HANDLE, WriteLog::SYNC, 0});
    {
      WriteLog log;
      ASSERT_EQ(blk.add({"abc", 2002}, c.code), 0);
      EXPECT_EQ(log.writes, want);
    }
    EXPECT_EQ(slot(idx(), 0), (Slot{0, 0, c.count, 0}));
  }
}

// In a batch the records are written at once and the slots and headers
// held: the batch's later add and a read see the held slot (two names of
// one hash code), and they are written, in the order made and the header
// once, last, only after the data file's sync; a close that finds them
// held makes the batch durable
// first, as any operation but an add or a read does.
TEST_F(AddTest, InABatchTheSlotsAreWrittenAfterTheDataFilesSync) {
  Database(176).write(file("USER"));
  const uint16_t code = crc16(dram_fixture::SAME_HASH_1);
  const uint16_t first = Database::home(code, 503), second = (first + Database::step(code, 503)) % 503;
  std::vector<WriteLog::Write> want;
  {
    Block blk(Block::User);
    open(blk);
    BatchMode batch;
    const dos::Handle dat = blk->DAT_HANDLE, index = blk->IDX_HANDLE;
    want = {{dat, 176, 176},
            {dat, 352, 176},
            {dat, WriteLog::SYNC, 0},
            {index, static_cast<int32_t>(Database::slot_at(first)), 6},
            {index, static_cast<int32_t>(Database::slot_at(second)), 6},
            {index, 0, 6},
            {index, WriteLog::SYNC, 0}};
    WriteLog log;
    ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_1, 1}, DRAM_CODE_ADD_NO_SCAN), 0);
    ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_2, 2}, DRAM_CODE_ADD_NO_SCAN), 0);
    EXPECT_EQ(blk.read(dram_fixture::SAME_HASH_2), 0);
    EXPECT_EQ(log.writes.size(), 2u) << "a slot was written before the data file's sync";
    ASSERT_EQ(blk.op(DRAM_CODE_CLOSE), 0);
    EXPECT_EQ(log.writes, want);
  }
  EXPECT_EQ(at(first), (Slot{0, 0, code, 1}));
  EXPECT_EQ(at(second), (Slot{0, 0, code, 2}));
  EXPECT_EQ(slot(idx(), 0), (Slot{0, 0, 2, 0}));
}

// The batch's end leaves the block as the client's last operation left it:
// the slot a read found, and its position.
TEST_F(AddTest, TheBatchsEndLeavesTheSlotALaterReadFound) {
  Database(176).write(file("USER"));
  Block blk(Block::User);
  open(blk);
  BatchMode batch;
  ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_1, 1}, DRAM_CODE_ADD_NO_SCAN), 0);
  ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_2, 2}, DRAM_CODE_ADD_NO_SCAN), 0);
  ASSERT_EQ(blk.read(dram_fixture::SAME_HASH_1), 0);
  const IDX_RECORD found = *blk->IDX_REC;
  const LONGINTEGER at = blk->IDXFPOS;
  EXPECT_EQ(found.HASH_PTR, 1);
  ASSERT_EQ(sync_batch(blk.b), 0);
  EXPECT_EQ(std::memcmp(blk->IDX_REC, &found, sizeof found), 0);
  EXPECT_EQ(blk->IDXFPOS, at);
}

// A batch whose data-file sync fails may have records that never reached
// the disk: its held slots are dropped, the operation that asked for the
// sync (the batch's end, or any operation but an add or a read) fails, and
// no later one (a close, whose own sync now succeeds) writes them. What is
// left is what adds cut short before their slots leave.
TEST_F(AddTest, ABatchWhoseDataFileSyncFailedNeverWritesItsSlots) {
  const std::function<int16_t(Block&)> settles[] = {
      [](Block& blk) { return sync_batch(blk.b); },
      [](Block& blk) { return blk.by_name(DRAM_CODE_DELETE, dram_fixture::SAME_HASH_1); },
  };
  for (const auto& settle : settles) {
    Database(176).write(file("USER"));
    const std::string before = idx();
    Block blk(Block::User);
    open(blk);
    {
      BatchMode batch;
      ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_1, 1}, DRAM_CODE_ADD_NO_SCAN), 0);
      ASSERT_EQ(blk.add({dram_fixture::SAME_HASH_2, 2}, DRAM_CODE_ADD_NO_SCAN), 0);
      fake.fail(FakeEnv::Call::Sync, 1);  // the data file's
      EXPECT_EQ(settle(blk), DRAM_IO_ERROR);
      fake.fail(FakeEnv::Call::Sync, 0);
    }
    ASSERT_EQ(blk.op(DRAM_CODE_CLOSE), 0);
    EXPECT_EQ(idx(), before);
    EXPECT_EQ(ctl().size(), 3 * 176u);
  }
}

// A name that fills its 31 bytes without a terminator is compared within
// them: the read and the add's duplicate check stop at the field's end, not
// in the next field. The slot carries the hash code of the name run on into
// the next field, so that a comparison that ran on would match.
TEST_F(AddTest, NameFillingItsFieldIsComparedWithinIt) {
  const std::string full(31, 'F');
  const std::string run_on = full + "1";  // with the first byte of the next field
  std::string record = dram_fixture::user_record({"X", 7});
  record.replace(dram_fixture::user::NAME, 31, full);
  record[dram_fixture::user::NAME + 31] = '1';
  Database db(176);
  db.ctl += record;
  db.set_slot(db.free_position(crc16(run_on)), 0, 0, crc16(run_on), 1);
  db.set_slot(db.free_position(crc16(full)), 0, 0, crc16(full), 1);
  dram_fixture::put16(db.idx, 2, 1);
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);
  EXPECT_EQ(blk.read(full.c_str()), 0);
  EXPECT_EQ(blk.read(run_on.c_str()), -1);
  auto add = [&](const std::string& key) {
    std::memcpy(blk->USER_REC, record.data(), record.size());
    std::strcpy(blk->STRING_KEY, key.c_str());
    return blk.op(DRAM_CODE_ADD);
  };
  EXPECT_EQ(add(full), -1);  // a live duplicate
  EXPECT_EQ(ctl(), db.ctl);
  EXPECT_EQ(add(run_on), 0);  // a key one byte longer than the field: none
  EXPECT_EQ(ctl().size(), 3 * 176u);
}

// A binary key may lie in the record's last four bytes, and not a byte
// further.
TEST_F(AddTest, BinaryKeyInTheLastFourBytesOfTheRecord) {
  for (int16_t keypos : {12, 13}) {
    SCOPED_TRACE(keypos);
    Database(16).write(file("USER_MSG"));
    Block blk(Block::Msg);
    open(blk);
    blk->DAT_KEYPOS = keypos;
    std::string record(16, '\0');
    dram_fixture::put32(record, 12, 0x40302010);  // a number in all four bytes
    std::memcpy(blk->USER_MSG_REC, record.data(), record.size());
    std::strcpy(blk->STRING_KEY, "Joe Smith");
    blk->BINARY_KEY = 0x40302010;
    EXPECT_EQ(blk.op(DRAM_CODE_ADD), keypos == 12 ? 0 : -1);
    std::memcpy(blk->USER_MSG_REC, record.data(), record.size());
    std::strcpy(blk->STRING_KEY, "Joe Smith");
    EXPECT_EQ(blk.op(DRAM_CODE_ADD), -1);  // 12: a duplicate by bytes 12 to 15; 13: refused again
    EXPECT_EQ(read_file(file("USER_MSG.CTL")).size(), keypos == 12 ? 32u : 16u);
  }
}

TEST_F(AddTest, RecordAddedDeletedGetsADeletedSlot) {
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_CREATE), 0);
  ASSERT_EQ(blk.add({"abc", 1, 'T', 1}), 0);
  EXPECT_EQ(at(ABC_HOME), (Slot{1, 0, ABC, 1}));
  EXPECT_EQ(blk.read("abc"), 1);
}

TEST_F(AddTest, MessageAreaKeysCompareTheNumberOnlyWhereCodesAreEqual) {
  Block blk(Block::Msg);
  ASSERT_EQ(blk.op(DRAM_CODE_CREATE), 0);
  ASSERT_NE(crc16("Joe Smith"), crc16("Jane Doe"));
  EXPECT_EQ(blk.add({"Joe Smith", 77}), 0);
  EXPECT_EQ(blk.add({"Jane Doe", 77}), 0);   // same number, another code
  EXPECT_EQ(blk.add({"JOE SMITH", 78}), 0);  // same code, another number
  EXPECT_EQ(blk.add({"joe smith", 77}), -1);
  EXPECT_EQ(read_file(file("USER_MSG.CTL")).size(), 4 * 16u);
  EXPECT_EQ(blk.read("jane doe", 77), 0);
  EXPECT_EQ(blk.read("joe smith", 78), 0);
}

TEST_F(AddTest, FullTableRefusesAndChangesNeitherFile) {
  Database db(176);
  db.add_user({"Somebody", 1});
  for (uint16_t p = 0; p < 503; ++p) db.set_slot(p, 0, 0, 0x1111, 1);
  db.set_slot(400, 1, 1, 0x2222, 1);  // a re-used slot is no place either
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);
  for (int16_t code : {DRAM_CODE_ADD, DRAM_CODE_ADD_NO_SCAN}) {
    EXPECT_EQ(blk.add({"abc", 2}, code), -1);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(ctl(), db.ctl);
    EXPECT_EQ(idx(), db.idx);
  }
}

TEST_F(AddTest, RefusedBeforeAnythingIsTouched) {
  Database(16).write(file("USER_MSG"));
  struct Case { const char* what; std::function<void(Block&)> spoil; };
  const Case cases[] = {
      {"closed block", [](Block& blk) { blk.op(DRAM_CODE_CLOSE); }},
      {"binary key past the record", [](Block& blk) { blk->DAT_KEYPOS = 13; }},
      {"negative key position", [](Block& blk) { blk->DAT_KEYPOS = -1; }},
      {"index made malformed",
       [this](Block&) { testing_support::write_file(file("USER_MSG.IDX"), std::string(3030, '\0')); }},
  };
  for (const Case& c : cases) {
    Database(16).write(file("USER_MSG"));
    Block blk(Block::Msg);
    open(blk);
    c.spoil(blk);
    int before = writes();
    EXPECT_EQ(blk.add({"abc", 5}), -1) << c.what;
    EXPECT_EQ(writes(), before) << c.what;
    EXPECT_EQ(read_file(file("USER_MSG.CTL")), std::string(16, '\0')) << c.what;
  }
}

// A record size set past the engine's record buffer after the open: the
// add neither stages nor writes such a record.
TEST_F(AddTest, RecordSizeBeyondTheRecordBufferIsRefused) {
  Database db(176);
  db.add_user({"Mary Jones", 6});
  db.add_user({"Joe Smith", 5, 'T', 1});
  for (int16_t size : {257, 300}) {
    for (int16_t code : {DRAM_CODE_ADD, DRAM_CODE_ADD_NO_SCAN}) {
      db.write(file("USER"));
      Block blk(Block::User);
      open(blk);
      blk->DAT_RECSIZE = size;
      int before = writes();
      EXPECT_EQ(blk.add({"abc", 2002}, code), -1) << size << " " << code;
      EXPECT_EQ(writes(), before);
      EXPECT_TRUE(ctl() == db.ctl);
      EXPECT_TRUE(idx() == db.idx);
    }
  }
}

TEST_F(AddTest, PieceOfARecordAtTheEndIsOverwrittenByTheNextAppend) {
  Database db(176);
  db.add_user({"Mary Jones", 6});
  db.ctl += std::string(100, 'x');  // what a failed append may leave
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);
  ASSERT_EQ(blk.add({"abc", 2002}, DRAM_CODE_ADD_NO_SCAN), 0);
  EXPECT_EQ(ctl().size(), 3 * 176u);
  EXPECT_EQ(at(ABC_HOME), (Slot{0, 0, ABC, 2}));
  EXPECT_EQ(blk.read("abc"), 0);
  EXPECT_EQ(blk->DATFPOS, 352u);
  EXPECT_TRUE(index_check::faults(ctl(), idx(), true).empty());
}

TEST_F(AddTest, LockHeldElsewhereGivesBusyAndChangesNothing) {
  Database db(176);
  db.add_user({"Mary Jones", 6});
  db.write(file("USER"));
  Block blk(Block::User, 1);
  open(blk);
  for (auto [name, length] : {std::pair{"T:\\USER.CTL", 176u}, std::pair{"T:\\USER.IDX", 6u}}) {
    dos::Handle other = dos::open(name, dos::OPEN_READWRITE);
    ASSERT_EQ(dos::lock(other, 0, length), 0);
    EXPECT_EQ(blk.add({"abc", 1}), DRAM_BUSY) << name;
    EXPECT_STREQ(blk->STRING_KEY, "abc");
    EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
    EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
    dos::close(other);
  }
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(blk.add({"abc", 1}), 0);
  dos::Handle dat = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  EXPECT_EQ(dos::lock(dat, 0, 176), 0);  // released again
  dos::close(dat);
}

// ---- The add's writes, each failed in turn ----

// Each write of an add, failed in each way: the add reports it, no record
// that read before reads otherwise after (the deleted record taken over
// aside), no slot points at a record not wholly written, and the same add
// made again succeeds.
TEST_F(AddTest, EachFailedWriteOfAnAddLeavesEveryRecordReadable) {
  struct Layout { const char* what; int16_t code; bool takes_over_joe; };
  const Layout layouts[] = {
      {"append", DRAM_CODE_ADD_NO_SCAN, false},
      {"claim through SRCH_DEL", DRAM_CODE_ADD, true},
  };
  const char* const names[] = {"Joe Smith", "Mary Jones", "Zed"};
  for (const Layout& layout : layouts) {
    auto lay_out = [this] {
      Database db(176);
      db.add_user({"Joe Smith", 5, 'T', 1});
      db.add_user({"Mary Jones", 6});
      db.add_user({"Zed", 7});
      db.write(file("USER"));
    };
    lay_out();
    int total = 0;
    {
      Block blk(Block::User);
      open(blk);
      int before = writes();
      ASSERT_EQ(blk.add({"abc", 2002}, layout.code), 0);
      total = writes() - before;
    }
    ASSERT_GE(total, 3) << layout.what;
    for (write_faults::Kind kind : write_faults::ALL) {
      for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(std::string(layout.what) + ", " + write_faults::name(kind) + " at write " +
                     std::to_string(n));
        lay_out();
        Block blk(Block::User);
        open(blk);
        write_faults::arm(fake, kind, n);
        int16_t result = blk.add({"abc", 2002}, layout.code);
        write_faults::disarm(fake);
        EXPECT_EQ(result, kind == write_faults::Kind::Refused ? 0 : DRAM_IO_ERROR);

        Block after(Block::User);
        open(after);
        int16_t joe = after.read(names[0]);  // taken over, wholly or in part, or not
        EXPECT_TRUE(joe == 1 || (layout.takes_over_joe && joe == -1)) << joe;
        EXPECT_EQ(after.read(names[1]), 0);
        EXPECT_EQ(after.read(names[2]), 0);
        int16_t abc = after.read("abc");
        if (abc == 0) {
          EXPECT_EQ(after->USER_REC->USER_CALLER_NO, 2002u);
        } else {
          EXPECT_EQ(abc, -1);
        }
        if (kind != write_faults::Kind::Torn) {
          for (const std::string& fault : index_check::faults(ctl(), idx(), false)) ADD_FAILURE() << fault;
        }
        int16_t again = after.add({"abc", 2002}, layout.code);
        EXPECT_EQ(again, abc == 0 ? -1 : 0);
        EXPECT_EQ(after.read("abc"), 0);
        EXPECT_EQ(after.read(names[1]), 0);
      }
    }
  }
}

// A claim by SRCH_DEL whose record write then failed leaves the deleted
// record's own slot re-used over a record that still holds its key. An add
// of that key afterwards must put the live record where a read finds the
// key first.
TEST_F(AddTest, KeyWhoseSlotAFailedTakeoverLeftReusedIsAddedWhereTheReadLooks) {
  Database db(176);
  db.add_user({"Joe Smith", 5, 'T', 1});
  db.add_user({"Mary Jones", 6});
  db.write(file("USER"));
  Block blk(Block::User);
  open(blk);
  fake.fail(FakeEnv::Call::Write, 2, dos::ERR_IO, -1);  // the claim is written, the record is not
  ASSERT_EQ(blk.add({"abc", 2002}), DRAM_IO_ERROR);
  fake.fail(FakeEnv::Call::Write, 0);
  uint16_t joe = Database::home(crc16("Joe Smith"), 503);
  ASSERT_EQ(at(joe), (Slot{1, 1, crc16("Joe Smith"), 1}));
  ASSERT_EQ(index_check::name_of(ctl().substr(176, 176)), "Joe Smith");
  EXPECT_EQ(blk.read("joe smith"), 1);
  ASSERT_EQ(blk.add({"Joe Smith", 7}), 0);
  EXPECT_EQ(blk.read("joe smith"), 0);
  EXPECT_EQ(blk->USER_REC->USER_CALLER_NO, 7u);
  EXPECT_EQ(blk.add({"Joe Smith", 8}), -1);
  for (const std::string& fault : index_check::faults(ctl(), idx(), true)) ADD_FAILURE() << fault;
}
}  // namespace
