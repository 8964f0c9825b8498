// Recover (recover_index, behind `dram recover`): the size of the index it
// makes, what it leaves alone, and that no power cut and no failed call in
// it loses a record: the index is afterwards the damaged one as it was (and
// recover, run again, mends it) or a whole one, never anything else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dram/check.h"
#include "dram/dram.h"
#include "dram/repair.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/dram/index_check.h"
#include "tests/support/mem_env.h"

namespace {

using dram_fixture::Database;
using dram_testing::Block;
using testing_support::FakeEnv;
using testing_support::MemEnv;

const char* const CALLERS[] = {"ALICE", "BOB", "CARL", "DORA"};

// The callers in a table of n slots, one slot pointing past the data file:
// damage, which only recover mends.
Database damaged(uint16_t n) {
  Database db(176, n);
  uint32_t number = 0;
  for (const char* name : CALLERS) db.add_user({name, ++number});
  uint16_t code = dram_fixture::crc16("NOBODY");
  db.set_slot(db.free_position(code), 0, 0, code, 99);
  return db;
}

class RecoverTest : public dram_testing::DramTest {
 protected:
  RecoverTest() { fake.set_disk_syncs(false); }

  std::string base() const { return file("USER"); }
  void lay_out(const Database& db) {
    for (const char* ext : {".IDX", ".NDX", ".BAK", ".SAV"}) std::remove((base() + ext).c_str());
    db.write(base());
  }
  int16_t recover(dram::RECOVER_REPORT* report = nullptr) {
    Block closed(Block::User, 1);
    dram::RECOVER_REPORT mine;
    return dram::recover_index(closed.b, report != nullptr ? report : &mine);
  }
  // The checker's full report of the pair as it is.
  static std::vector<std::string> checked_texts() {
    Block checked(Block::User, 1);
    dram::CHECK_REPORT report;
    EXPECT_EQ(dram::DRAM_CHECK(checked.b, &report), 0);
    return texts(report);
  }
  static std::vector<std::string> texts(const dram::CHECK_REPORT& report) {
    std::vector<std::string> out;
    for (const dram::CHECK_FAULT& f : report.faults) out.push_back(f.text);
    return out;
  }
  std::string idx() const { return testing_support::read_file(base() + ".IDX"); }

  // The pair opens, every caller reads back live, and the checker finds
  // nothing; the index has n slots.
  void expect_whole(uint32_t n) {
    EXPECT_EQ(index_check::table_size(idx()), n);
    Block blk(Block::User, 1);
    ASSERT_EQ(blk.op(dram::DRAM_CODE_OPEN), 0);
    for (const char* name : CALLERS) EXPECT_EQ(blk.read(name), 0) << name;
    Block checked(Block::User, 1);
    dram::CHECK_REPORT report;
    ASSERT_EQ(dram::DRAM_CHECK(checked.b, &report), 0);
    for (const dram::CHECK_FAULT& f : report.faults) ADD_FAILURE() << dram::FAULT_NAME(f.kind) << ": " << f.text;
  }
};

TEST_F(RecoverTest, KeepsTheTableSizeAndLeavesLeftoversToTheRepair) {
  // The damage counted, and the slot past the data file named.
  lay_out(damaged(2017));
  std::vector<std::string> before = checked_texts();
  ASSERT_EQ(before.size(), 1u);
  dram::RECOVER_REPORT report;
  EXPECT_EQ(recover(&report), 0);
  ASSERT_GE(report.found.size(), 2u);
  EXPECT_EQ(report.found[0], "the index is damaged: 1 faults");
  EXPECT_EQ(report.found[1], "in the damaged index, " + before[0]);
  expect_whole(2017);

  // Only the placeholder: the smallest table.
  std::remove((base() + ".IDX").c_str());
  testing_support::write_file(base() + ".CTL", std::string(176, '\0'));
  EXPECT_EQ(recover(), 0);
  EXPECT_EQ(idx().size(), 6u * 504);

  // An orphan record (an add cut short) is a leftover: the index stays.
  Database db(176);
  db.add_user({"ALICE", 1});
  db.ctl += dram_fixture::user_record({"ORPHAN", 2});
  lay_out(db);
  EXPECT_EQ(recover(&report), 0);
  EXPECT_EQ(idx(), db.idx);
  EXPECT_EQ(texts(report.after), checked_texts());  // the answer names each leftover
  EXPECT_EQ(report.after.faults.size(), 2u);  // the orphan, and the count behind the data file
}

// A new index holds the records at three quarters of its slots at most:
// 377 of 503 still fit (as an add enlarges only past 377), 378 do not.
TEST_F(RecoverTest, ANewIndexIsTheSmallestThatHoldsTheRecordsAtThreeQuarters) {
  const struct { uint32_t records, slots; } cases[] = {{377, 503}, {378, 2017}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records");
    Database db(176);
    for (uint32_t i = 1; i <= c.records; ++i) db.ctl += dram_fixture::user_record({"CALLER " + std::to_string(i), i});
    std::remove((base() + ".BAK").c_str());
    db.write(base());
    std::remove((base() + ".IDX").c_str());
    EXPECT_EQ(recover(), 0);
    EXPECT_EQ(index_check::table_size(idx()), c.slots);
  }
}

// A new index made from the data file alone puts a name's live record
// before its deleted ones on the name's sequence: a read stops at the first
// record of its name, and a caller deleted once and added again is live.
TEST_F(RecoverTest, ANamesLiveRecordComesBeforeItsDeletedOnes) {
  Database db(176);
  db.ctl += dram_fixture::user_record({"ALICE", 1, 'T', 1});
  db.ctl += dram_fixture::user_record({"BOB", 2, 'T', 1});
  db.ctl += dram_fixture::user_record({"ALICE", 3});
  db.ctl += dram_fixture::user_record({"BOB", 4, 'T', 1});
  lay_out(db);
  std::remove((base() + ".IDX").c_str());
  ASSERT_EQ(recover(), 0);
  Block blk(Block::User, 1);
  ASSERT_EQ(blk.op(dram::DRAM_CODE_OPEN), 0);
  EXPECT_EQ(blk.read("ALICE"), 0);
  EXPECT_EQ(blk.b->USER_REC->USER_CALLER_NO, 3u);
  // Of two deleted records the first in the file stays first: an undelete
  // brings back the one it brought back before.
  ASSERT_EQ(blk.by_name(dram::DRAM_CODE_UNDELETE, "BOB"), 0);
  EXPECT_EQ(blk.b->USER_REC->USER_CALLER_NO, 2u);
}

// A power cut at every instant of a recover, keeping any first part of
// what was not synced.
TEST_F(RecoverTest, APowerCutLeavesTheDamagedIndexOrAWholeOne) {
  Database db = damaged(2017);
  lay_out(db);
  std::set<MemEnv::Image> cuts;
  MemEnv::Image done;
  {
    MemEnv disk;
    disk.load({{"T:\\USER.CTL", db.ctl}, {"T:\\USER.IDX", db.idx}});
    disk.before_change = [&] {
      for (size_t kept = 0; kept <= disk.pending(); ++kept) cuts.insert(disk.cut(kept));
    };
    ASSERT_EQ(recover(), 0);
    disk.before_change = nullptr;
    done = disk.cut(0);
  }
  cuts.insert(done);
  int n = 0;
  for (const MemEnv::Image& image : cuts) {
    SCOPED_TRACE("cut " + std::to_string(++n) + " of " + std::to_string(cuts.size()));
    lay_out(db);
    for (const auto& [path, bytes] : image) testing_support::write_file(file(path.substr(3)), bytes);
    EXPECT_EQ(testing_support::read_file(base() + ".CTL"), db.ctl);
    if (idx() == db.idx) {
      EXPECT_NE(image, done) << "an acknowledged recover is undone";
      ASSERT_EQ(recover(), 0);
    }
    expect_whole(2017);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RecoverTest, AFailedCallIsReportedAndLeavesTheDamagedIndexOrAWholeOne) {
  using Call = FakeEnv::Call;
  Database db = damaged(2017);
  for (Call call : {Call::Read, Call::Write, Call::Sync, Call::SyncDir, Call::Rename, Call::Open}) {
    lay_out(db);
    int before = fake.calls(call);
    ASSERT_EQ(recover(), 0);
    int calls = fake.calls(call) - before;
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls) + " of kind " +
                   std::to_string(static_cast<int>(call)));
      lay_out(db);
      fake.fail(call, nth, dos::ERR_IO, -1);
      int16_t status = recover();
      fake.fail(call, 0);
      EXPECT_FALSE(std::filesystem::exists(base() + ".NDX")) << "the work file is left";
      // An index that cannot be read too: it is not taken for a lost one.
      EXPECT_NE(status, 0) << "a failed call is reported";
      if (idx() == db.idx) {
        ASSERT_EQ(recover(), 0);
      }
      expect_whole(2017);
      if (HasFatalFailure()) return;
    }
  }
}

// Opens or reads of the files with one extension fail, as a network file
// system fails them for a moment: the first `opens` opens, or every read
// (READFILE rides out a few failed reads); other files go through.
class ExtensionFails : public dos::EnvWrapper {
 public:
  ExtensionFails(std::string extension, int opens, bool reads, int err)
      : EnvWrapper(dos::env()), extension_(std::move(extension)), opens_(opens), reads_(reads), err_(err) {
    previous_ = dos::set_env(this);
  }
  ~ExtensionFails() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    std::string name = path;
    bool named = name.size() >= extension_.size() && name.substr(name.size() - extension_.size()) == extension_;
    if (named && opens_ > 0) {
      --opens_;
      dos::set_error(err_);
      return -1;
    }
    dos::Handle h = EnvWrapper::open(path, flags, perm);
    if (named && h > 0) handles_.push_back(h);
    return h;
  }
  int32_t read(dos::Handle h, void* buf, uint32_t count) override {
    if (reads_ && std::find(handles_.begin(), handles_.end(), h) != handles_.end()) {
      dos::set_error(err_);
      return -1;
    }
    return EnvWrapper::read(h, buf, count);
  }
  int close(dos::Handle h) override {
    std::erase(handles_, h);
    return EnvWrapper::close(h);
  }

 private:
  std::string extension_;
  int opens_;
  bool reads_;
  int err_;
  std::vector<dos::Handle> handles_;
  dos::Env* previous_;
};

struct UnreadableCase {
  const char* what;
  int opens;
  bool reads;
  int err;
  const char* why;
};
const UnreadableCase UNREADABLE[] = {
    {"its open fails once", 1, false, dos::ERR_IO, "cannot be opened: I/O error"},
    {"its open says it is not there, yet it is", 1, false, dos::ERR_NOENT,
     "cannot be opened: No such file or directory"},
    {"its reads fail", 0, true, dos::ERR_IO, "cannot be read: I/O error"},
};

// An index that is there but does not open or read is not a lost one: a
// new index from the data file alone would give an add's record whose sync
// failed (its retry acknowledged elsewhere) a live slot beside the
// acknowledged one. Recover changes nothing, says which file and why, and
// run again once the file reads, leaves the leftover to the repair.
TEST_F(RecoverTest, AnIndexThatIsThereButCannotBeOpenedOrReadIsNotTakenForLost) {
  Database db(176);
  db.add_user({"ALICE", 1});
  db.add_user({"BOB", 2});
  db.ctl += dram_fixture::user_record({"ALICE", 3});  // written, its sync failed, no slot
  for (const UnreadableCase& c : UNREADABLE) {
    SCOPED_TRACE(c.what);
    lay_out(db);
    dram::RECOVER_REPORT report;
    {
      ExtensionFails failing(".IDX", c.opens, c.reads, c.err);
      EXPECT_EQ(recover(&report), dram::DRAM_IO_ERROR);
    }
    EXPECT_EQ(report.unreadable, ".IDX");
    EXPECT_EQ(report.unreadable_why, c.why);
    EXPECT_EQ(report.found, std::vector<std::string>{std::string("the index is there but ") + c.why +
                                                     ": nothing changed"});
    EXPECT_EQ(idx(), db.idx);
    EXPECT_EQ(testing_support::read_file(base() + ".CTL"), db.ctl);
    for (const char* ext : {".NDX", ".SAV"}) EXPECT_FALSE(std::filesystem::exists(base() + ext)) << ext;
    ASSERT_EQ(recover(&report), 0);
    EXPECT_EQ(idx(), db.idx);
    EXPECT_EQ(report.after.damage(), 0u);
  }
}

// The backup likewise: one that is there but does not read may be the one
// that matches, so nothing is built in its place. One that is not there,
// or does not match, leaves the data file to build from.
TEST_F(RecoverTest, ABackupThatIsThereButCannotBeOpenedOrReadIsNotTakenForAbsent) {
  Database db(176, 2017);  // the backup's table is larger than a new index's
  for (uint32_t i = 0; i < 4; ++i) db.add_user({CALLERS[i], i + 1});
  auto lay_out_lost = [&](bool backup) {
    lay_out(db);
    std::filesystem::rename(base() + ".IDX", base() + ".BAK");
    if (!backup) std::remove((base() + ".BAK").c_str());
  };
  for (const UnreadableCase& c : UNREADABLE) {
    SCOPED_TRACE(c.what);
    lay_out_lost(true);
    dram::RECOVER_REPORT report;
    {
      ExtensionFails failing(".BAK", c.opens, c.reads, c.err);
      EXPECT_EQ(recover(&report), dram::DRAM_IO_ERROR);
    }
    EXPECT_EQ(report.unreadable, ".BAK");
    EXPECT_EQ(report.unreadable_why, c.why);
    EXPECT_EQ(report.found, (std::vector<std::string>{"the index is missing", std::string("the backup index is there "
                                                                                          "but ") +
                                                                                  c.why + ": nothing changed"}));
    EXPECT_FALSE(std::filesystem::exists(base() + ".IDX"));
    ASSERT_EQ(recover(), 0);
    expect_whole(2017);
  }
  lay_out_lost(false);
  dram::RECOVER_REPORT report;
  ASSERT_EQ(recover(&report), 0);
  EXPECT_EQ(report.found, (std::vector<std::string>{"the index is missing", "there is no backup index"}));
  expect_whole(503);
}

// The close of the work file fails (as a network file system reports a
// write it could not send): the descriptor is gone all the same.
class WorkFileCloseFails : public dos::EnvWrapper {
 public:
  WorkFileCloseFails() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~WorkFileCloseFails() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    dos::Handle h = EnvWrapper::open(path, flags, perm);
    std::string name = path;
    if (h > 0 && name.size() > 4 && name.substr(name.size() - 4) == ".NDX") work_.push_back(h);
    return h;
  }
  int close(dos::Handle h) override {
    int r = EnvWrapper::close(h);
    if (std::erase(work_, h) == 0) return r;
    dos::set_error(dos::ERR_IO);
    return -1;
  }

 private:
  std::vector<dos::Handle> work_;
  dos::Env* previous_;
};

// Recover's and a rebuild's: reported, the index left as it was.
TEST_F(RecoverTest, AFailedCloseOfTheWorkFileIsReportedAndLeavesTheIndex) {
  Database sound(176, 503);
  sound.add_user({"ALICE", 1});
  sound.add_user({"BOB", 2});
  struct Case {
    const char* what;
    Database db;
    std::function<int16_t()> run;
  };
  const Case cases[] = {
      {"recover", damaged(2017), [this] { return recover(); }},
      {"rebuild", sound, [] {
         Block blk(Block::User, 1);
         return blk.op(dram::DRAM_CODE_OPEN) == 0 ? blk.op(dram::DRAM_CODE_REORG) : int16_t{-99};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out(c.db);
    {
      WorkFileCloseFails failing;
      int16_t status = c.run();
      EXPECT_NE(status, 0);
      EXPECT_NE(status, -99);
    }
    EXPECT_EQ(idx(), c.db.idx);
    EXPECT_FALSE(std::filesystem::exists(base() + ".NDX")) << "the work file is left";
  }
}

}  // namespace
