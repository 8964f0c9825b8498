// The rebuild (code 5) and the enlargement of the index behind an add: what
// the new index holds, the swap and its failures, every write failed in
// turn, the locks through the swap, and blocks that follow a swapped index.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dram/dram.h"
#include "dram/open.h"
#include "dram/reorg.h"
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
using testing_support::write_file;

// What a read of each name gives: the status and the record number.
using Reads = std::map<std::string, std::pair<int16_t, uint16_t>>;

class ReorgTest : public DramTest {
 protected:
  std::string ctl() const { return read_file(file("USER.CTL")); }
  std::string idx() const { return read_file(file("USER.IDX")); }
  bool exists(const char* name) const { return std::filesystem::exists(file(name)); }
  int calls(FakeEnv::Call c) const { return fake.calls(c); }

  // Reads every name through a block opened afresh.
  Reads read_all(const std::vector<std::string>& names) const {
    Block blk(Block::User);
    EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    Reads reads;
    for (const std::string& name : names) {
      int16_t r = blk.read(name.c_str());
      reads[name] = {r, r >= 0 ? blk->IDX_REC->HASH_PTR : uint16_t{0}};
    }
    return reads;
  }

  // A database with a bit of everything: live and deleted records, two names
  // of one hash code, a re-used slot, and "Carl", whose home slot that
  // re-used slot takes, so that a rebuild moves Carl's slot home.
  static Database mixed() {
    Database db(176);
    db.add_user({"Alice", 1});
    db.add_user({"Bob", 2, 'T', 1});
    db.add_user({SAME_HASH_1, 3});
    db.add_user({SAME_HASH_2, 4});
    db.add_user({"Dora", 5});
    db.set_slot(Database::home(crc16("Carl"), 503), 1, 1, crc16("Someone Gone"), 5);
    db.add_user({"Carl", 6});
    return db;
  }
  const std::vector<std::string> mixed_names = {"Alice", "Bob", SAME_HASH_1, SAME_HASH_2, "Dora", "Carl"};

  // n records "CALLER 1".., appended in order.
  static Database callers(int n) {
    Database db(176);
    for (int i = 1; i <= n; ++i) db.add_user({"CALLER " + std::to_string(i), static_cast<uint32_t>(i)});
    return db;
  }
};

TEST(IndexNamesTest, WorkFileAndBackupBesideTheIndex) {
  struct Case { const char* path; const char* index; const char* work; const char* backup; };
  const Case cases[] = {
      {"C:\\GT", "C:\\GT\\USER.IDX", "C:\\GT\\USER.NDX", "C:\\GT\\USER.BAK"},
      {"C:\\GT\\", "C:\\GT\\USER.IDX", "C:\\GT\\USER.NDX", "C:\\GT\\USER.BAK"},
      {"", "USER.IDX", "USER.NDX", "USER.BAK"},
  };
  for (const Case& c : cases) {
    Block blk(Block::User);
    std::strcpy(blk->DRAM_PATH, c.path);
    INDEX_NAMES names;
    ASSERT_TRUE(BUILD_FILENAMES(blk.b)) << c.path;  // as the open names the files
    ASSERT_TRUE(FORM_INDEX_NAMES(blk.b, &names)) << c.path;
    EXPECT_STREQ(names.index, c.index);
    EXPECT_STREQ(names.work, c.work);
    EXPECT_STREQ(names.backup, c.backup);
  }
}

TEST_F(ReorgTest, RebuildDropsReusedSlotsAndKeepsEverythingElse) {
  Database db = mixed();
  db.write(file("USER"));
  write_file(file("USER.BAK"), "an earlier backup");
  Reads before = read_all(mixed_names);
  ASSERT_EQ(before["Carl"].first, 0);
  uint16_t carl_home = Database::home(crc16("Carl"), 503);
  ASSERT_NE(slot(db.idx, carl_home + 1u).code, crc16("Carl"));

  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  EXPECT_EQ(blk.op(DRAM_CODE_REORG), 0);

  std::string index = idx();
  EXPECT_EQ(index.size(), db.idx.size());
  EXPECT_EQ(slot(index, 0), slot(db.idx, 0));  // the header, record count included
  std::vector<Slot> kept = index_check::slots_in_use(db.idx);
  std::erase_if(kept, [](const Slot& s) { return s.re_used != 0; });
  std::vector<Slot> now = index_check::slots_in_use(index);
  EXPECT_EQ(now.size(), kept.size());
  EXPECT_EQ(now.size(), index_check::slots_in_use(db.idx).size() - 1);
  std::sort(kept.begin(), kept.end());
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, kept);
  EXPECT_EQ(slot(index, carl_home + 1u).code, crc16("Carl"));  // moved home

  EXPECT_EQ(read_file(file("USER.BAK")), db.idx);  // the old index, byte for byte
  EXPECT_FALSE(exists("USER.NDX"));
  EXPECT_EQ(ctl(), db.ctl);
  EXPECT_EQ(read_all(mixed_names), before);
  for (const std::string& fault : index_check::faults(ctl(), index, true)) ADD_FAILURE() << fault;
  EXPECT_TRUE(dos::same_file(blk->IDX_HANDLE, "T:\\USER.IDX"));

  // A second rebuild has nothing to drop: the same slots at the same places.
  EXPECT_EQ(blk.op(DRAM_CODE_REORG), 0);
  EXPECT_EQ(idx(), index);
  EXPECT_EQ(blk.by_name(DRAM_CODE_UNDELETE, "bob"), 0);  // a deleted record survives it
}

// The positions of the code's sequence over n that are in `positions`, in
// the order a search from the code's home meets them.
std::vector<uint16_t> in_search_order(uint16_t code, uint16_t n, const std::vector<uint16_t>& positions) {
  std::vector<uint16_t> met;
  uint16_t p = Database::home(code, n);
  for (uint32_t i = 0; i < n && met.size() < positions.size(); ++i) {
    if (std::find(positions.begin(), positions.end(), p) != positions.end()) met.push_back(p);
    p = static_cast<uint16_t>((p + Database::step(code, n)) % n);
  }
  return met;
}

// The index a rebuild into a table of n must write from the old one: the old
// header, then each slot in use and not re-used, in file order, at the first
// empty position of its code's sequence in a table of n; then the slots of
// each code put in the positions that code took, in the order the old
// table's sequence met them (a search takes the first that holds its key).
std::string slot_by_slot(const std::string& old, uint16_t n) {
  Database fresh(176, n);
  fresh.idx.replace(0, 6, old, 0, 6);
  std::map<uint16_t, std::vector<uint16_t>> was, now;  // by code: old and new positions
  for (uint32_t k = 1; k <= index_check::table_size(old); ++k) {
    Slot s = slot(old, k);
    if (s.ptr == 0 || s.re_used != 0) continue;
    uint16_t p = fresh.free_position(s.code);
    fresh.idx.replace(Database::slot_at(p), 6, old, 6 * k, 6);
    was[s.code].push_back(static_cast<uint16_t>(k - 1));
    now[s.code].push_back(p);
  }
  const uint16_t old_n = static_cast<uint16_t>(index_check::table_size(old));
  for (const auto& [code, from] : was) {
    if (from.size() < 2) continue;
    std::vector<uint16_t> old_order = in_search_order(code, old_n, from);
    std::vector<uint16_t> new_order = in_search_order(code, n, now[code]);
    for (size_t i = 0; i < old_order.size(); ++i) {
      fresh.idx.replace(Database::slot_at(new_order[i]), 6, old, Database::slot_at(old_order[i]), 6);
    }
  }
  return fresh.idx;
}

// n callers, with every 40th slot in use re-used and every 7th deleted: long
// sequences, codes shared, and slots to drop, at every table size.
Database crowded(uint16_t table, int n) {
  Database db(176, table);
  for (int i = 1; i <= n; ++i) db.add_user({"MEMBER " + std::to_string(i), static_cast<uint32_t>(i)});
  for (uint32_t k = 1, used = 0; k <= table; ++k) {
    if (slot(db.idx, k).ptr == 0) continue;
    ++used;
    size_t at = 6 * k;
    if (used % 40 == 0) dram_fixture::put8(db.idx, at + 1, 1);
    if (used % 7 == 0) dram_fixture::put8(db.idx, at, 1);
  }
  return db;
}

TEST_F(ReorgTest, RebuildWritesTheIndexASlotBySlotRebuildWould) {
  struct Case {
    const char* what;
    Database db;
  };
  const Case cases[] = {
      {"mixed", mixed()},
      {"503 crowded", crowded(503, 377)},
      {"32117 crowded", crowded(32117, 24087)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.db.write(file("USER"));
    std::filesystem::remove(file("USER.BAK"));
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    EXPECT_EQ(idx(), slot_by_slot(c.db.idx, c.db.table_size()));
    // The block ends as a slot-by-slot rebuild leaves it: on the last old slot.
    const IDX_RECORD& last = *blk->IDX_REC;
    EXPECT_EQ((Slot{last.HASH_DEL_FLG, last.HASH_RE_USED, last.HASH_CODE, last.HASH_PTR}),
              slot(c.db.idx, c.db.table_size()));
  }
}

// The enlargement carries over the index as the add left it, which the
// backup holds byte for byte.
TEST_F(ReorgTest, EnlargementWritesTheIndexASlotBySlotRebuildWould) {
  struct Case {
    uint16_t from, to;
    int callers;  // the most the smaller table takes before it grows
  };
  for (const Case& c : {Case{503, 2017, 377}, Case{16127, 32117, 12095}}) {
    SCOPED_TRACE(c.from);
    crowded(c.from, c.callers).write(file("USER"));
    std::filesystem::remove(file("USER.BAK"));
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    ASSERT_EQ(blk.add({"THE NEWEST", 99999}, DRAM_CODE_ADD_NO_SCAN), 0);
    std::string backup = read_file(file("USER.BAK"));
    ASSERT_EQ(index_check::table_size(backup), c.from);
    EXPECT_EQ(index_check::table_size(idx()), c.to);
    EXPECT_EQ(idx(), slot_by_slot(backup, c.to));
  }
}

// A live record and a deleted one of one name on one sequence, the deleted
// one's slot nearer the start of the file (the sequence wrapped past the
// table's end), as a client that marks records deleted itself may leave
// them: a read finds the live one, and still does after a rebuild and after
// an enlargement, which place slots in file order.
TEST_F(ReorgTest, ALiveRecordStaysBeforeADeletedOneOfItsNameOnTheSequence) {
  std::string name;
  for (int i = 0; name.empty(); ++i) {
    std::string candidate = "CALLER " + std::to_string(i);
    uint16_t code = crc16(candidate);
    if (Database::home(code, 503) + Database::step(code, 503) >= 503) name = candidate;
  }
  for (bool enlarge : {false, true}) {
    SCOPED_TRACE(enlarge ? "enlargement" : "rebuild");
    Database db(176, 503);
    uint16_t live = db.add_user({name, 1});
    db.add_user({name, 2, 'T', 1});
    for (int i = 0; enlarge && i < 376; ++i) db.add_user({"MEMBER " + std::to_string(i), 100u + i});
    db.write(file("USER"));
    std::filesystem::remove(file("USER.BAK"));
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    ASSERT_EQ(blk.read(name.c_str()), 0);
    if (enlarge) {
      ASSERT_EQ(blk.add({"THE NEWEST", 99999}, DRAM_CODE_ADD_NO_SCAN), 0);
      ASSERT_EQ(index_check::table_size(idx()), 2017);
    } else {
      ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    }
    EXPECT_EQ(read_all({name})[name], std::make_pair(int16_t{0}, live));
  }
}

TEST_F(ReorgTest, RebuildOfAClosedBlockTouchesNothing) {
  mixed().write(file("USER"));
  Block blk(Block::User);
  int opens = calls(FakeEnv::Call::Open), lengths = calls(FakeEnv::Call::Length);
  EXPECT_EQ(blk.op(DRAM_CODE_REORG), 0);
  EXPECT_EQ(calls(FakeEnv::Call::Open), opens);
  EXPECT_EQ(calls(FakeEnv::Call::Length), lengths);
  EXPECT_FALSE(exists("USER.BAK"));
}

TEST_F(ReorgTest, LeftoverWorkFileIsEmptiedAndRebuilt) {
  Database db = mixed();
  db.write(file("USER"));
  write_file(file("USER.NDX"), std::string(5000, '\x55'));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
  EXPECT_EQ(idx().size(), 3024u);
  EXPECT_TRUE(index_check::faults(ctl(), idx(), true).empty());
  EXPECT_EQ(read_all(mixed_names)["Carl"].first, 0);
}

TEST_F(ReorgTest, MalformedIndexIsRefusedAndNothingIsWritten) {
  mixed().write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  const std::string malformed(3030, '\0');  // 504 slots: not a table size
  write_file(file("USER.IDX"), malformed);
  int opens = calls(FakeEnv::Call::Open), writes = calls(FakeEnv::Call::Write);
  EXPECT_EQ(blk.op(DRAM_CODE_REORG), -1);
  IDX_EXPAND(blk.b);
  EXPECT_EQ(calls(FakeEnv::Call::Open), opens);
  EXPECT_EQ(calls(FakeEnv::Call::Write), writes);
  EXPECT_EQ(idx(), malformed);
}

TEST_F(ReorgTest, WorkFileThatCannotBeCreatedLeavesTheIndexInUse) {
  Database db = mixed();
  db.write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  fake.fail(FakeEnv::Call::Open, 1, dos::ERR_NOENT);
  EXPECT_EQ(blk.op(DRAM_CODE_REORG), DRAM_IO_ERROR);
  EXPECT_NE(fake.console.find("Unable to create: T:\\USER.NDX"), std::string::npos);
  EXPECT_EQ(idx(), db.idx);
  EXPECT_FALSE(exists("USER.BAK"));
  EXPECT_EQ(blk.read("carl"), 0);
}

// The swap's steps failing one by one: the old index stays the index under
// its own name, and the block goes on with it; the new one stays in the work
// file for the sysop.
TEST_F(ReorgTest, FailedSwapLeavesTheOldIndexInPlace) {
  struct Case {
    const char* what;
    FakeEnv::Call call;
    int nth, count, err;
    bool spare = false;  // an interrupted swap left USER.BKW, a second name of the index
  };
  const Case cases[] = {
      {"the new backup is not renamed over the old", FakeEnv::Call::Rename, 1, 1, dos::ERR_IO},
      {"neither a link nor a copy makes the backup", FakeEnv::Call::Link, 1, 1, dos::ERR_ACCES},
      {"the rename over the index fails", FakeEnv::Call::Rename, 2, 1, dos::ERR_IO},
      {"the spare left before is not renamed over the backup", FakeEnv::Call::Rename, 1, 1, dos::ERR_IO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db = mixed();
    db.write(file("USER"));
    std::filesystem::remove(file("USER.NDX"));
    std::filesystem::remove(file("USER.BKW"));
    std::filesystem::remove(file("USER.BAK"));
    write_file(file("USER.BAK"), "an earlier backup");
    if (c.spare) std::filesystem::create_hard_link(file("USER.IDX"), file("USER.BKW"));
    Reads before = read_all(mixed_names);
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    fake.fail(c.call, c.nth, c.err, c.count);
    // The copy that stands in for a refused link cannot create its file.
    if (c.call == FakeEnv::Call::Link) fake.fail(FakeEnv::Call::Open, 3, dos::ERR_ACCES);
    EXPECT_EQ(blk.op(DRAM_CODE_REORG), DRAM_IO_ERROR);
    fake.fail(c.call, 0);
    fake.fail(FakeEnv::Call::Open, 0);

    EXPECT_TRUE(exists("USER.NDX"));
    EXPECT_EQ(idx(), db.idx);
    EXPECT_EQ(read_all(mixed_names), before);
    for (const std::string& name : mixed_names) {  // the block's own handle still reads
      EXPECT_EQ(blk.read(name.c_str()), before[name].first) << name;
    }
  }
}

// A system that refuses to rename over an index another process holds open
// (ERR_ACCES) is asked again at pauses of the dos clock; still refused, the
// rebuild says the index is in use and the old index stays, whole, in use.
TEST_F(ReorgTest, RenameRefusedWhileTheIndexIsInUseIsAskedAgainThenGivenUp) {
  struct Case {
    int refusals;
    int16_t status;
    uint64_t paused_ms;
  };
  const Case cases[] = {
      {3, 0, 3 * SWAP_PAUSE_MS},
      {SWAP_TRIES - 1, 0, (SWAP_TRIES - 1) * SWAP_PAUSE_MS},
      {SWAP_TRIES, DRAM_INDEX_IN_USE, (SWAP_TRIES - 1) * SWAP_PAUSE_MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    Database db = mixed();
    db.write(file("USER"));
    Reads before = read_all(mixed_names);
    Block blk(Block::User, 1);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    int renames = calls(FakeEnv::Call::Rename);
    uint64_t paused = fake.delayed_ms();
    // The second rename of the swap, the work file over the index.
    fake.fail(FakeEnv::Call::Rename, 2, dos::ERR_ACCES, c.refusals);
    EXPECT_EQ(blk.op(DRAM_CODE_REORG), c.status);
    fake.fail(FakeEnv::Call::Rename, 0);
    EXPECT_EQ(calls(FakeEnv::Call::Rename) - renames, 1 + std::min(c.refusals + 1, SWAP_TRIES));
    EXPECT_EQ(fake.delayed_ms() - paused, c.paused_ms);
    EXPECT_EQ(idx() == db.idx, c.status != 0);
    EXPECT_EQ(read_all(mixed_names), before);
    for (const std::string& name : mixed_names) EXPECT_EQ(blk.read(name.c_str()), before[name].first) << name;
    for (const std::string& fault : index_check::faults(ctl(), idx(), true)) ADD_FAILURE() << fault;
    // The refused swap left the backup a second name of the index; later
    // swaps keep it as it is, leave no spare name behind, and go on working.
    std::string index = idx();
    ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    EXPECT_EQ(read_file(file("USER.BAK")), index);
    EXPECT_FALSE(exists("USER.BKW"));
    ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    EXPECT_FALSE(exists("USER.BKW"));
    // A spare that stayed a second name of the backup is put away too.
    index = idx();
    std::filesystem::create_hard_link(file("USER.BAK"), file("USER.BKW"));
    ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    EXPECT_FALSE(exists("USER.BKW"));
    EXPECT_EQ(read_file(file("USER.BAK")), index);
  }
}

// A system that will not rename over a file held open (Windows; an SMB
// server, for the handles of one connection): replace is refused while any
// handle opened through it on the target is open.
class RefusesOpenTargets : public dos::EnvWrapper {
 public:
  RefusesOpenTargets() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~RefusesOpenTargets() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    dos::Handle h = EnvWrapper::open(path, flags, perm);
    if (h > 0) open_[h] = path;
    return h;
  }
  int close(dos::Handle h) override {
    open_.erase(h);
    return EnvWrapper::close(h);
  }
  int replace(const char* from, const char* to) override {
    for (const auto& [h, path] : open_) {
      if (path == to) {
        dos::set_error(dos::ERR_ACCES);
        return -1;
      }
    }
    return EnvWrapper::replace(from, to);
  }

 private:
  std::map<dos::Handle, std::string> open_;
  dos::Env* previous_;
};

// The swap closes the block's own index handle, so that such a system
// refuses it only for another handle: a rebuild and an enlargement go
// through, and the block goes on with the new index; with a second block
// open the rebuild says the index is in use.
TEST_F(ReorgTest, SwapWithTheBlocksOwnIndexHandleClosed) {
  callers(377).write(file("USER"));
  RefusesOpenTargets refusing;
  Block blk(Block::User, 1);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  ASSERT_EQ(blk.add({"CALLER 378", 378}), 0);
  EXPECT_EQ(idx().size(), 12108u);
  EXPECT_TRUE(dos::same_file(blk->IDX_HANDLE, "T:\\USER.IDX"));
  ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
  EXPECT_TRUE(dos::same_file(blk->IDX_HANDLE, "T:\\USER.IDX"));
  {
    Block other(Block::User, 1);
    ASSERT_EQ(other.op(DRAM_CODE_OPEN), 0);
    std::string before = idx();
    EXPECT_EQ(blk.op(DRAM_CODE_REORG), DRAM_INDEX_IN_USE);
    EXPECT_EQ(idx(), before);
    EXPECT_TRUE(dos::same_file(blk->IDX_HANDLE, "T:\\USER.IDX"));
    EXPECT_EQ(other.read("caller 378"), 0);
  }
  EXPECT_EQ(blk.read("caller 378"), 0);
  EXPECT_EQ(blk.read("caller 1"), 0);
  for (const std::string& fault : index_check::faults(ctl(), idx(), true)) ADD_FAILURE() << fault;
}

// The enlargement meets the same refusal: the add that asked for it is
// acknowledged in the old index, and a later add enlarges it.
TEST_F(ReorgTest, EnlargementRefusedWhileTheIndexIsInUseComesAtALaterAdd) {
  callers(377).write(file("USER"));
  Block blk(Block::User, 1);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  fake.fail(FakeEnv::Call::Rename, 1, dos::ERR_ACCES, -1);
  ASSERT_EQ(blk.add({"CALLER 378", 378}), 0);
  EXPECT_EQ(idx().size(), 3024u);
  EXPECT_EQ(index_check::record_count(idx()), 378);
  EXPECT_EQ(blk.read("caller 378"), 0);
  fake.fail(FakeEnv::Call::Rename, 0);

  ASSERT_EQ(blk.add({"CALLER 379", 379}), 0);
  EXPECT_EQ(idx().size(), 12108u);
  for (const std::string& fault : index_check::faults(ctl(), idx(), true)) ADD_FAILURE() << fault;
  Block fresh(Block::User, 1);
  ASSERT_EQ(fresh.op(DRAM_CODE_OPEN), 0);
  for (int i = 1; i <= 379; ++i) {
    std::string name = "caller " + std::to_string(i);
    ASSERT_EQ(fresh.read(name.c_str()), 0) << name;
  }
}

// Where the file system refuses links the backup is a copy of the old index.
TEST_F(ReorgTest, RefusedLinkMakesTheBackupACopy) {
  Database db = mixed();
  db.write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  fake.fail(FakeEnv::Call::Link, 1, dos::ERR_ACCES);
  ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
  EXPECT_EQ(read_file(file("USER.BAK")), db.idx);
  EXPECT_NE(idx(), db.idx);
  EXPECT_FALSE(exists("USER.NDX"));
}

// At no call of a rebuild is the index missing or partly written: every
// rename, link and removal is watched, and the file named USER.IDX at that
// moment is the old index or the whole new one.
TEST_F(ReorgTest, IndexIsWholeAtEveryStepOfTheSwap) {
  class Watch : public dos::EnvWrapper {
   public:
    explicit Watch(std::string index) : EnvWrapper(dos::env()), index_(std::move(index)) {
      previous_ = dos::set_env(this);
    }
    ~Watch() override { dos::set_env(previous_); }
    int remove(const char* p) override { return look(EnvWrapper::remove(p)); }
    int link(const char* f, const char* to) override { return look(EnvWrapper::link(f, to)); }
    int replace(const char* f, const char* to) override { return look(EnvWrapper::replace(f, to)); }
    std::vector<size_t> slots_seen;

   private:
    int look(int r) {
      slots_seen.push_back(index_check::slots_in_use(read_file(index_)).size());
      return r;
    }
    std::string index_;
    dos::Env* previous_;
  };
  Database db = mixed();
  db.write(file("USER"));
  write_file(file("USER.BAK"), "an earlier backup");
  size_t old_slots = index_check::slots_in_use(db.idx).size();
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  Watch watch(file("USER.IDX"));
  ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
  // remove and link see the old index, the rename the new one (re-used
  // slots dropped).
  ASSERT_EQ(watch.slots_seen.size(), 3u);
  EXPECT_EQ(watch.slots_seen[0], old_slots);
  EXPECT_EQ(watch.slots_seen[1], old_slots);
  EXPECT_LT(watch.slots_seen[2], old_slots);
  EXPECT_EQ(read_file(file("USER.BAK")), db.idx);
}

TEST_F(ReorgTest, The378thAppendEnlargesTheIndexAndKeepsTheOldAsBackup) {
  callers(376).write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  ASSERT_EQ(blk.add({"CALLER 377", 377}), 0);
  EXPECT_EQ(idx().size(), 3024u);
  EXPECT_FALSE(exists("USER.BAK"));

  ASSERT_EQ(blk.add({"CALLER 378", 378}), 0);
  std::string index = idx(), backup = read_file(file("USER.BAK"));
  EXPECT_EQ(index.size(), 12108u);
  EXPECT_EQ(index_check::table_size(index), 2017u);
  EXPECT_EQ(backup.size(), 3024u);
  EXPECT_EQ(index_check::record_count(index), 378);
  EXPECT_EQ(index_check::record_count(backup), 378);
  EXPECT_EQ(index_check::slots_in_use(index).size(), 378u);
  EXPECT_EQ(index_check::slots_in_use(backup).size(), 378u);
  EXPECT_FALSE(exists("USER.NDX"));
  for (const std::string& fault : index_check::faults(ctl(), index, true)) ADD_FAILURE() << fault;
  EXPECT_TRUE(dos::same_file(blk->IDX_HANDLE, "T:\\USER.IDX"));

  Block fresh(Block::User);
  ASSERT_EQ(fresh.op(DRAM_CODE_OPEN), 0);
  for (int i = 1; i <= 378; ++i) {
    std::string name = "caller " + std::to_string(i);
    ASSERT_EQ(fresh.read(name.c_str()), 0) << name;
    EXPECT_EQ(fresh->IDX_REC->HASH_PTR, i);
    ASSERT_EQ(blk.read(name.c_str()), 0) << name;
  }
}

TEST_F(ReorgTest, LargestIndexIsNeverEnlarged) {
  Database db(176, 32117);
  db.add_user({"Alice", 1});
  dram_fixture::put16(db.idx, 2, 24088);  // past 3/4 of 32117
  db.ctl.resize(176u * (24088 + 1), '\0');  // records the count can stand on
  db.write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  int opens = calls(FakeEnv::Call::Open), renames = calls(FakeEnv::Call::Rename);
  ASSERT_EQ(blk.add({"abc", 2}), 0);
  EXPECT_EQ(calls(FakeEnv::Call::Open), opens);
  EXPECT_EQ(calls(FakeEnv::Call::Rename), renames);
  EXPECT_EQ(idx().size(), 192708u);
  EXPECT_EQ(index_check::record_count(idx()), 24089);
  EXPECT_FALSE(exists("USER.NDX"));
  EXPECT_EQ(blk.read("alice"), 0);
  EXPECT_EQ(blk.read("abc"), 0);
}

// Watches the locks through an enlargement inside a locking add: at the link
// and the rename of the swap, whether another handle could take the
// data-file lock; at each release of an index lock, whether the file now
// named USER.IDX has
// its header locked.
class LockWatch : public dos::EnvWrapper {
 public:
  LockWatch() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~LockWatch() override { dos::set_env(previous_); }
  int link(const char* from, const char* to) override {
    data_lock_held_at_rename.push_back(!could_lock("T:\\USER.CTL", 176));
    return EnvWrapper::link(from, to);
  }
  int replace(const char* from, const char* to) override {
    data_lock_held_at_rename.push_back(!could_lock("T:\\USER.CTL", 176));
    return EnvWrapper::replace(from, to);
  }
  int unlock(dos::Handle h, uint32_t offset, uint32_t length) override {
    if (length == 6) index_lock_held_at_release.push_back(!could_lock("T:\\USER.IDX", 6));
    return EnvWrapper::unlock(h, offset, length);
  }
  std::vector<bool> data_lock_held_at_rename, index_lock_held_at_release;

 private:
  bool could_lock(const char* name, uint32_t length) {
    dos::Handle other = EnvWrapper::open(name, dos::OPEN_READWRITE);
    bool free = EnvWrapper::lock(other, 0, length) == 0;
    if (free) EnvWrapper::unlock(other, 0, length);
    EnvWrapper::close(other);
    return free;
  }
  dos::Env* previous_;
};

TEST_F(ReorgTest, EnlargementInsideALockingAddKeepsItsExclusionAndLeavesNoStaleLock) {
  callers(377).write(file("USER"));
  Block blk(Block::User, 1);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  {
    LockWatch watch;
    ASSERT_EQ(blk.add({"CALLER 378", 378}), 0);
    EXPECT_EQ(watch.data_lock_held_at_rename, (std::vector<bool>{true, true, true}));
    // Released once on the old handle before the swap, while it is still
    // the index, once at the end of the add on the new index, which it
    // then still held.
    EXPECT_EQ(watch.index_lock_held_at_release, (std::vector<bool>{true, true}));
  }
  EXPECT_EQ(idx().size(), 12108u);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 0);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  dos::Handle dat = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  dos::Handle index = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  EXPECT_EQ(dos::lock(dat, 0, 176), 0);
  EXPECT_EQ(dos::lock(index, 0, 6), 0);
  dos::close(dat);
  dos::close(index);

  // A client holding the data-file lock across the add keeps it.
  ASSERT_EQ(LOCK_DAT(blk.b, 0, 176), 0);
  ASSERT_EQ(blk.add({"CALLER 379", 379}), 0);
  EXPECT_EQ(blk->DAT_LOCK_ACTIVE, 1);
  EXPECT_EQ(blk->IDX_LOCK_ACTIVE, 0);
  UNLOCK_DAT(blk.b);
}

// A block opened before another block swapped the index in follows it:
// what it adds goes into the new index, and it reads what was added there.
// While the new index will not open, the block does nothing, rather than
// work on the old one, now only the backup, where its changes would be lost.
TEST_F(ReorgTest, BlocksOpenedBeforeASwapFollowTheNewIndex) {
  for (int16_t locking : {0, 1}) {
    SCOPED_TRACE(locking);
    callers(377).write(file("USER"));
    std::filesystem::remove(file("USER.BAK"));
    Block swapper(Block::User, locking), other(Block::User, locking);
    ASSERT_EQ(swapper.op(DRAM_CODE_OPEN), 0);
    ASSERT_EQ(other.op(DRAM_CODE_OPEN), 0);
    ASSERT_EQ(swapper.add({"CALLER 378", 378}), 0);  // enlarged
    ASSERT_EQ(other.add({"Late Comer", 500}), 0);
    EXPECT_EQ(other.read("caller 378"), 0);
    ASSERT_EQ(swapper.op(DRAM_CODE_REORG), 0);
    const std::string data = ctl(), index = idx(), backup = read_file(file("USER.BAK"));
    fake.fail(FakeEnv::Call::Open, 1);
    EXPECT_EQ(other.by_name(DRAM_CODE_DELETE, "caller 1"), DRAM_IO_ERROR);
    fake.fail(FakeEnv::Call::Open, 0);
    EXPECT_TRUE(ctl() == data && idx() == index && read_file(file("USER.BAK")) == backup) << "a file was written";
    ASSERT_EQ(other.by_name(DRAM_CODE_DELETE, "caller 1"), 0);
    EXPECT_TRUE(dos::same_file(other->IDX_HANDLE, "T:\\USER.IDX"));

    Block fresh(Block::User);
    ASSERT_EQ(fresh.op(DRAM_CODE_OPEN), 0);
    EXPECT_EQ(fresh.read("late comer"), 0);
    EXPECT_EQ(fresh.read("caller 1"), 1);
    EXPECT_EQ(index_check::record_count(idx()), 379);
    for (const std::string& fault : index_check::faults(ctl(), idx(), true)) ADD_FAILURE() << fault;
  }
}

// The names of an open block's files are those it was opened by: a client
// that changes DRAM_PATH or DRAM_FNAME afterwards neither pairs another
// database's index with this data file nor rebuilds another index.
TEST_F(ReorgTest, NamesChangedAfterTheOpenAreNotFollowed) {
  Database users(176);
  users.add_user({"Alice", 1});
  users.write(file("USER"));
  Database other(176);
  other.add_user({"Zed", 9});
  other.write(file("OTHER"));
  for (int16_t locking : {0, 1}) {
    SCOPED_TRACE(locking);
    Block blk(Block::User, locking);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    std::strcpy(blk->DRAM_FNAME, "OTHER");
    EXPECT_EQ(blk.read("alice"), 0);
    EXPECT_EQ(blk.read("zed"), -1);
    ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    EXPECT_TRUE(exists("USER.BAK"));
    EXPECT_FALSE(exists("OTHER.BAK"));
    EXPECT_EQ(read_file(file("OTHER.IDX")), other.idx);
    EXPECT_EQ(blk.read("alice"), 0);
    std::filesystem::remove(file("USER.BAK"));
  }
}

// ---- Every write of a rebuild and of an enlargement, failed in turn ----

TEST_F(ReorgTest, EachFailedWriteOfARebuildLeavesTheOldIndexInUse) {
  Database db = mixed();
  db.write(file("USER"));
  Reads before = read_all(mixed_names);
  std::string rebuilt;
  int total = 0;
  {
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    int writes = calls(FakeEnv::Call::Write);
    ASSERT_EQ(blk.op(DRAM_CODE_REORG), 0);
    total = calls(FakeEnv::Call::Write) - writes;
    rebuilt = idx();
  }
  ASSERT_GT(total, 0);  // the new table goes out in one write
  for (write_faults::Kind kind : write_faults::ALL) {
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(write_faults::name(kind)) + " at write " + std::to_string(n));
      db.write(file("USER"));
      std::filesystem::remove(file("USER.BAK"));
      Block blk(Block::User);
      ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
      write_faults::arm(fake, kind, n);
      int16_t result = blk.op(DRAM_CODE_REORG);
      write_faults::disarm(fake);
      if (kind == write_faults::Kind::Refused) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(idx(), rebuilt);
      } else {
        EXPECT_EQ(result, DRAM_IO_ERROR);
        EXPECT_EQ(idx(), db.idx);
        EXPECT_FALSE(exists("USER.NDX"));
        EXPECT_FALSE(exists("USER.BAK"));
      }
      EXPECT_EQ(read_all(mixed_names), before);
      EXPECT_EQ(blk.read("carl"), 0);  // the block goes on with its index
    }
  }
}

// The enlargement follows an add; the sweep runs over the add's own writes
// (record, slot, header) and then every write of the enlargement. A table
// past three quarters full is stood in for by the record count, and the data
// file padded with blank records to hold as many.
TEST_F(ReorgTest, EachFailedWriteOfAnEnlargementLeavesEveryRecordReadable) {
  Database db = mixed();
  dram_fixture::put16(db.idx, 2, 377);
  db.ctl.resize(176u * (377 + 1), '\0');
  db.write(file("USER"));
  Reads before = read_all(mixed_names);
  int total = 0;
  {
    Block blk(Block::User);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    int writes = calls(FakeEnv::Call::Write);
    ASSERT_EQ(blk.add({"abc", 900}, DRAM_CODE_ADD_NO_SCAN), 0);
    total = calls(FakeEnv::Call::Write) - writes;
    ASSERT_EQ(idx().size(), 12108u);
  }
  ASSERT_GT(total, 3);  // the add's three, then the enlargement's
  for (write_faults::Kind kind : write_faults::ALL) {
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(write_faults::name(kind)) + " at write " + std::to_string(n));
      db.write(file("USER"));
      std::filesystem::remove(file("USER.BAK"));
      Block blk(Block::User);
      ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
      write_faults::arm(fake, kind, n);
      int16_t result = blk.add({"abc", 900}, DRAM_CODE_ADD_NO_SCAN);
      write_faults::disarm(fake);
      bool in_the_add = kind != write_faults::Kind::Refused && n <= 3;
      EXPECT_EQ(result, in_the_add ? DRAM_IO_ERROR : 0);
      EXPECT_EQ(idx().size(), kind == write_faults::Kind::Refused ? 12108u : 3024u);
      EXPECT_FALSE(exists("USER.NDX"));
      EXPECT_EQ(read_all(mixed_names), before);
      if (!in_the_add) {
        EXPECT_EQ(blk.read("abc"), 0);
      }
      if (kind != write_faults::Kind::Torn) {
        for (const std::string& fault : index_check::faults(ctl(), idx(), false)) ADD_FAILURE() << fault;
      }

      // The next add enlarges the index, whatever the failure left.
      ASSERT_EQ(blk.add({"Extra", 901}, DRAM_CODE_ADD_NO_SCAN), 0);
      EXPECT_EQ(idx().size(), 12108u);
      Reads after = read_all(mixed_names);
      EXPECT_EQ(after, before);
      EXPECT_EQ(blk.read("extra"), 0);
      blk.add({"abc", 900}, DRAM_CODE_ADD_NO_SCAN);
      EXPECT_EQ(blk.read("abc"), 0);
    }
  }
}

// A client that gives a handle opened from now on, but not its length
// through the name (it calls the handle stale).
class NoNamedLengthForNewHandles : public dos::EnvWrapper {
 public:
  NoNamedLengthForNewHandles() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~NoNamedLengthForNewHandles() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    dos::Handle h = EnvWrapper::open(path, flags, perm);
    if (h > 0) new_handles_.push_back(h);
    return h;
  }
  int32_t named_length(dos::Handle h, const char* path) override {
    if (std::find(new_handles_.begin(), new_handles_.end(), h) == new_handles_.end()) {
      return EnvWrapper::named_length(h, path);
    }
    dos::set_error(dos::ERR_IO);
    return -1;
  }

 private:
  std::vector<dos::Handle> new_handles_;
  dos::Env* previous_;
};

// A block that follows another's swap to an index whose length it cannot
// have fails the operation as an I/O error, rather than read on.
TEST_F(DramTest, AReadOnABlockThatFollowsTheSwapToAnIndexWithoutALengthFails) {
  Database db(176);
  db.add_user({"ALICE", 1});
  db.write(file("USER"));
  Block reader(Block::User, 1);
  ASSERT_EQ(reader.op(DRAM_CODE_OPEN), 0);
  {
    Block rebuilder(Block::User, 1);
    ASSERT_EQ(rebuilder.op(DRAM_CODE_OPEN), 0);
    ASSERT_EQ(rebuilder.op(DRAM_CODE_REORG), 0);
  }
  NoNamedLengthForNewHandles client;
  EXPECT_EQ(reader.read("ALICE"), DRAM_IO_ERROR);
}

}  // namespace
