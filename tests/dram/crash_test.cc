// Crash points and I/O errors: every operation that writes is stopped at
// each of its writes, syncs, renames, links, removals and cuts in turn
// (killed there in a child process, or cut off as by a power
// failure, which loses what was not synced), and fails at each of its
// calls in turn (EIO, a disk that fills up); afterwards the same
// oracle holds every time: the pair opens, every record acknowledged before
// reads back as it was, the next add succeeds, the checker finds nothing but
// leftovers of an interrupted operation, and after the repair nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dram/check.h"
#include "dram/dram.h"
#include "dram/repair.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/dram/index_check.h"
#include "tests/support/child.h"
#include "tests/support/mem_env.h"

namespace {

using namespace dram;
using dram_fixture::Caller;
using dram_fixture::Database;
using dram_fixture::crc16;
using dram_testing::Block;
using dram_testing::DramTest;
using testing_support::FakeEnv;
using testing_support::MemEnv;

// Counts the calls that change a file or a name, and kills the process
// right before the kill_at-th of them (0: never); an unarmed one counts
// nothing until arm(). A sync is a step (the fixture's syncs do not wait for
// the disk: a killed process loses nothing the kernel has).
class KillAt : public dos::EnvWrapper {
 public:
  explicit KillAt(int kill_at, bool armed = true) : EnvWrapper(dos::env()), kill_at_(kill_at), armed_(armed) {
    previous_ = dos::set_env(this);
  }
  ~KillAt() override { dos::set_env(previous_); }
  int steps() const { return steps_; }
  void arm() { armed_ = true; }

  int32_t write(dos::Handle h, const void* b, uint32_t n) override { return step(), EnvWrapper::write(h, b, n); }
  int sync(dos::Handle h) override { return step(), EnvWrapper::sync(h); }
  int sync_dir(const char* p) override { return step(), EnvWrapper::sync_dir(p); }
  int rename(const char* f, const char* t) override { return step(), EnvWrapper::rename(f, t); }
  int replace(const char* f, const char* t) override { return step(), EnvWrapper::replace(f, t); }
  int link(const char* f, const char* t) override { return step(), EnvWrapper::link(f, t); }
  int remove(const char* p) override { return step(), EnvWrapper::remove(p); }
  int set_length(dos::Handle h, int32_t n) override { return step(), EnvWrapper::set_length(h, n); }

 protected:
  void step() {
    if (armed_ && ++steps_ == kill_at_) testing_support::die_now();
  }

 private:
  int kill_at_;
  int steps_ = 0;
  bool armed_;
  dos::Env* previous_;
};

// A record the oracle reads back: status 0 live; 1 deleted, which may also
// read as absent (an add may take a deleted record over).
struct Known {
  std::string name;
  uint32_t number;
  int16_t status;
};

struct Operation {
  const char* id;  // the test's name
  const char* what;
  Block::Kind kind;
  std::function<Database()> lay_out;
  std::vector<Known> known;  // acknowledged before the operation, and untouched by it
  std::function<int16_t(Block&)> run;
  friend void PrintTo(const Operation& op, std::ostream* os) { *os << op.what; }
};

// Two names whose home positions in a 503-slot table are one, with other
// hash codes: a deleted record of the first lies on the second's sequence.
std::pair<std::string, std::string> names_sharing_a_home() {
  uint16_t home = crc16("NEWCOMER") % 503;
  for (int i = 0;; ++i) {
    std::string name = "GONE " + std::to_string(i);
    if (crc16(name) % 503 == home && crc16(name) != crc16("NEWCOMER")) return {name, "NEWCOMER"};
  }
}

Database some_callers() {
  Database db(176);
  db.add_user({"ALICE", 1});
  db.add_user({"BOB", 2, 'T', 1});
  db.add_user({dram_fixture::SAME_HASH_1, 3});
  db.add_user({dram_fixture::SAME_HASH_2, 4, 'T', 1});
  db.add_user({"CARL", 5});
  return db;
}
const std::vector<Known> SOME_CALLERS = {
    {"ALICE", 1, 0}, {"BOB", 2, 1}, {dram_fixture::SAME_HASH_1, 3, 0}, {dram_fixture::SAME_HASH_2, 4, 1},
    {"CARL", 5, 0}};

std::vector<Known> without(std::vector<Known> known, const std::string& name) {
  std::erase_if(known, [&](const Known& k) { return k.name == name; });
  return known;
}

int16_t add_newcomer(Block& blk, int16_t code) { return blk.add({"NEWCOMER", 99}, code); }

// Three adds in the engine's batch mode under the client's data-file lock,
// the third passing 3/4 of 503 slots, then NEWCOMER; one sync at the end.
int16_t add_batch(Block& blk) {
  bool previous = set_batch_adds(true);
  int16_t status = LOCK_DAT(blk.b, 0, 176);
  for (int i = 1; status == 0 && i <= 3; ++i) {
    status = blk.add({"BATCH " + std::to_string(i), static_cast<uint32_t>(400 + i)}, DRAM_CODE_ADD_NO_SCAN);
  }
  if (status == 0) status = add_newcomer(blk, DRAM_CODE_ADD_NO_SCAN);
  if (status == 0) status = sync_batch(blk.b);
  UNLOCK_DAT(blk.b);
  set_batch_adds(previous);
  return status;
}

std::vector<Operation> operations() {
  auto [gone, newcomer] = names_sharing_a_home();
  std::vector<Known> many;
  for (int i = 1; i <= 377; ++i) many.push_back({"CALLER " + std::to_string(i), static_cast<uint32_t>(i), 0});
  return {
      {"Add7Appended", "add 7, appended", Block::User, some_callers, SOME_CALLERS,
       [](Block& b) { return add_newcomer(b, DRAM_CODE_ADD_NO_SCAN); }},
      {"Add3Appended", "add 3, appended (no deleted record anywhere)", Block::User,
       [] {
         Database db(176);
         db.add_user({"ALICE", 1});
         db.add_user({"CARL", 5});
         return db;
       },
       {{"ALICE", 1, 0}, {"CARL", 5, 0}}, [](Block& b) { return add_newcomer(b, DRAM_CODE_ADD); }},
      {"Add3TakingOverAnywhere", "add 3, taking over a deleted record anywhere", Block::User, some_callers,
       without(SOME_CALLERS, "BOB"),
       [](Block& b) { return add_newcomer(b, DRAM_CODE_ADD); }},
      {"Add7TakingOverItsOwnKey", "add 7, taking over its own key's deleted record", Block::User,
       [] {
         Database db = some_callers();
         db.add_user({"NEWCOMER", 98, 'T', 1});
         return db;
       },
       SOME_CALLERS, [](Block& b) { return add_newcomer(b, DRAM_CODE_ADD_NO_SCAN); }},
      {"Add7TakingOverAnotherKey", "add 7, taking over another key's deleted record on its sequence", Block::User,
       [gone] {
         Database db = some_callers();
         db.add_user({gone, 97, 'T', 1});
         return db;
       },
       SOME_CALLERS, [](Block& b) { return add_newcomer(b, DRAM_CODE_ADD_NO_SCAN); }},
      {"Add7MessageArea", "add 7 to a message area", Block::Msg,
       [] {
         Database db(16);
         db.add_msg({"ALICE", 1});
         db.add_msg({"BOB", 2, 'T', 1});
         return db;
       },
       {{"ALICE", 1, 0}, {"BOB", 2, 1}}, [](Block& b) { return b.add({"NEWCOMER", 99}, DRAM_CODE_ADD_NO_SCAN); }},
      {"Add7Enlarging", "add 7 whose count passes 3/4: the enlargement", Block::User,
       [] {
         Database db(176);
         for (int i = 1; i <= 377; ++i) db.add_user({"CALLER " + std::to_string(i), static_cast<uint32_t>(i)});
         return db;
       },
       many, [](Block& b) { return add_newcomer(b, DRAM_CODE_ADD_NO_SCAN); }},
      {"AddBatchEnlarging", "a batch of adds under one lock, synced at its end, through the enlargement",
       Block::User,
       [] {
         Database db(176);
         for (int i = 1; i <= 375; ++i) db.add_user({"CALLER " + std::to_string(i), static_cast<uint32_t>(i)});
         return db;
       },
       std::vector<Known>(many.begin(), many.begin() + 375), add_batch},
      {"Delete", "delete", Block::User, some_callers, without(SOME_CALLERS, "CARL"),
       [](Block& b) { return b.by_name(DRAM_CODE_DELETE, "CARL"); }},
      {"Undelete", "undelete", Block::User, some_callers, without(SOME_CALLERS, "BOB"),
       [](Block& b) { return b.by_name(DRAM_CODE_UNDELETE, "BOB"); }},
      {"Rebuild", "rebuild", Block::User,
       [] {
         Database db = some_callers();
         // A re-used slot, which the rebuild drops.
         db.set_slot(Database::home(crc16("NOBODY"), 503), 1, 1, crc16("NOBODY"), 2);
         return db;
       },
       SOME_CALLERS, [](Block& b) { return b.op(DRAM_CODE_REORG); }},
      {"Repair", "check --repair of an orphan record and a piece of a record", Block::User,
       [] {
         // As an add cut short leaves a pair: its record synced, its slot
         // never written; and a piece of the next one.
         Database db = some_callers();
         db.ctl += dram_fixture::user_record({"ORPHAN", 42});
         db.ctl += "piece";
         return db;
       },
       SOME_CALLERS, [](Block&) {
         Block other(Block::User, 1);
         REPAIR_REPORT report;
         return repair_database(other.b, &report);
       }},
  };
}

// A read as the format defines it, on the files' bytes (the fixture's hash
// and sequence, no engine code): the delete byte of the first record on the
// key's sequence that holds the key, or -1 at an empty slot.
int16_t raw_read(const std::string& ctl, const std::string& idx, Block::Kind kind, const Known& k) {
  size_t recsize = kind == Block::User ? dram_fixture::user::SIZE : dram_fixture::msg::SIZE;
  uint16_t n = static_cast<uint16_t>(idx.size() / 6 - 1), code = crc16(k.name);
  for (uint16_t p = Database::home(code, n), i = 0; i < n; ++i, p = (p + Database::step(code, n)) % n) {
    size_t at = Database::slot_at(p);
    uint16_t ptr = dram_fixture::get16(idx, at + dram_fixture::slot::PTR);
    if (ptr == 0) return -1;
    if (dram_fixture::get16(idx, at + dram_fixture::slot::CODE) != code || (ptr + 1u) * recsize > ctl.size()) continue;
    std::string record = ctl.substr(ptr * recsize, recsize);
    bool match = kind == Block::User
                     ? index_check::upper(index_check::name_of(record)) == index_check::upper(k.name)
                     : dram_fixture::get32(record, dram_fixture::msg::CALLER_NO) == k.number;
    if (match) return static_cast<int16_t>(dram_fixture::get8(record, 0));
  }
  return -1;
}

const Operation& operation(const std::string& id) {
  static const std::vector<Operation> all = operations();
  for (const Operation& op : all) {
    if (op.id == id) return op;
  }
  throw std::invalid_argument("no operation " + id);
}

// The child of a kill: in the test's directory (args[0]) as drive T:,
// opens the pair and runs operation args[1] until it is killed before its
// step args[2]; 1 when the pair does not open, 2 when the step is not there.
CHILD_BODY(killed_at_step) {
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  fake.set_disk_syncs(false);
  const Operation& op = operation(args.at(1));
  Block blk(op.kind, 1);
  if (blk.op(DRAM_CODE_OPEN) != 0) return 1;
  KillAt kill(std::stoi(args.at(2)));
  op.run(blk);
  return 2;
}

class CrashTest : public DramTest, public ::testing::WithParamInterface<Operation> {
 protected:
  CrashTest() { fake.set_disk_syncs(false); }

  std::string base() const { return file(kind_ == Block::User ? "USER" : "USER_MSG"); }

  void lay_out(const Operation& op) {
    kind_ = op.kind;
    for (const char* ext : {".CTL", ".IDX", ".NDX", ".BAK", ".SAV"}) std::remove((base() + ext).c_str());
    op.lay_out().write(base());
  }

  // Runs the operation in this process; its status, and how many steps
  // it took.
  std::pair<int16_t, int> count_steps(const Operation& op) {
    lay_out(op);
    Block blk(op.kind, 1);
    EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    KillAt counter(0);
    int16_t status = op.run(blk);
    return {status, counter.steps()};
  }

  // Every known record reads as it was: through the engine (the first
  // few), and as the format says on the files' bytes (all of them, which is
  // cheap).
  void expect_known(const Operation& op, const Block& blk, const char* when) {
    std::string ctl = testing_support::read_file(base() + ".CTL"), idx = testing_support::read_file(base() + ".IDX");
    for (size_t i = 0; i < op.known.size(); ++i) {
      const Known& k = op.known[i];
      int16_t r = i < 8 ? blk.read(k.name.c_str(), k.number) : raw_read(ctl, idx, op.kind, k);
      if (k.status == 0) {
        EXPECT_EQ(r, 0) << when << k.name;
      } else {
        EXPECT_TRUE(r == 1 || r == -1) << when << k.name << " " << r;
      }
    }
  }

  // The oracle, after an operation that was stopped or failed.
  void expect_sound(const Operation& op) {
    {
      Block blk(op.kind, 1);
      ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0) << "the pair does not open";
      expect_known(op, blk, "");
      ASSERT_EQ(blk.add({"NEXT CALLER", 500}, DRAM_CODE_ADD_NO_SCAN), 0) << "the next add";
      EXPECT_EQ(blk.read("NEXT CALLER", 500), 0);
    }
    Block checked(op.kind, 1);
    CHECK_REPORT report;
    ASSERT_EQ(DRAM_CHECK(checked.b, &report), 0);
    for (const CHECK_FAULT& f : report.faults) {
      EXPECT_TRUE(f.leftover()) << "damage: " << FAULT_NAME(f.kind) << ": " << f.text;
    }
    REPAIR_REPORT repair;
    ASSERT_EQ(repair_database(checked.b, &repair), 0);
    ASSERT_EQ(DRAM_CHECK(checked.b, &report), 0);
    for (const CHECK_FAULT& f : report.faults) {
      ADD_FAILURE() << "after repair: " << FAULT_NAME(f.kind) << ": " << f.text;
    }
    Block blk(op.kind, 1);
    ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    expect_known(op, blk, "after repair: ");
    EXPECT_EQ(blk.read("NEXT CALLER", 500), 0);
  }

  Block::Kind kind_ = Block::User;
};

TEST_P(CrashTest, KilledAtEveryStep) {
  int kills = 0;
  {
    const Operation& op = GetParam();
    auto [status, steps] = count_steps(op);
    ASSERT_EQ(status, 0);
    ASSERT_GT(steps, 0);
    for (int n = 1; n <= steps; ++n) {
      SCOPED_TRACE("killed before step " + std::to_string(n) + " of " + std::to_string(steps));
      lay_out(op);
      testing_support::Child child = testing_support::Child::body("killed_at_step", {dir.path(), op.id, std::to_string(n)});
      ASSERT_EQ(child.wait(), testing_support::KILLED);
      ++kills;
      expect_sound(op);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("%s: %d kills, none lost an acknowledged record or left an unusable database\n", GetParam().what,
              kills);
}

// What an operation that returned 0 made of its key.
std::optional<Known> effect_of(const Operation& op) {
  std::string id = op.id;
  if (id.rfind("Add", 0) == 0) return Known{"NEWCOMER", 99, 0};
  if (id == "Delete") return Known{"CARL", 5, 1};
  if (id == "Undelete") return Known{"BOB", 2, 0};
  if (id == "Repair") return Known{"ORPHAN", 42, 1};  // kept, marked deleted
  return std::nullopt;
}

// The disk fills up at the nth write from now: that write and every later
// one that would grow a file is cut at the room left (3 bytes at first,
// none after), as the system cuts it; writes within a file go on.
class DiskFills : public dos::EnvWrapper {
 public:
  explicit DiskFills(int nth) : EnvWrapper(dos::env()), nth_(nth) { previous_ = dos::set_env(this); }
  ~DiskFills() override { dos::set_env(previous_); }
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override {
    if (++writes_ < nth_) return EnvWrapper::write(h, buf, count);
    int32_t at = EnvWrapper::seek(h, 0, dos::SEEK_FROM_CURRENT), length = EnvWrapper::file_length(h);
    uint32_t allowed = (length > at ? static_cast<uint32_t>(length - at) : 0) + room_;
    if (allowed >= count) return EnvWrapper::write(h, buf, count);
    room_ = 0;
    int32_t written = allowed == 0 ? 0 : EnvWrapper::write(h, buf, allowed);
    dos::set_error(dos::ERR_NOSPC);
    return written;
  }

 private:
  int nth_, writes_ = 0;
  uint32_t room_ = 3;
  dos::Env* previous_;
};

// A power cut, over the in-memory disk of MemEnv: a file keeps the bytes of
// its last sync, a name what its directory's last sync saw, and of the
// changes made since, any first part (none of them, or some, or all); or,
// since a disk keeps no order across files, one file of the pair any first
// part of its own pending writes while the other keeps all or none of its
// own, and the rest of the changes all or none. The
// operations run once each; before each of their changes, and after each
// returned, every image a cut may leave then is taken, and the oracle run
// on it: nothing acknowledged is lost (an operation's own change once it
// returned 0), and no slot marked deleted leads to a live record (an add
// would take that record over).
struct Cut {
  MemEnv::Image image;
  size_t acknowledged;  // how many of the runs had returned 0
  bool operator<(const Cut& o) const { return std::tie(acknowledged, image) < std::tie(o.acknowledged, o.image); }
};

class PowerCutTest : public CrashTest {
 protected:
  using Run = std::function<int16_t(Block&)>;

  // The images of every cut while the runs are made one after another.
  std::set<Cut> power_cuts(const Operation& op, const std::vector<Run>& runs) {
    lay_out(op);
    std::string name = std::filesystem::path(base()).filename().string();
    MemEnv disk;
    disk.load({{"T:\\" + name + ".CTL", testing_support::read_file(base() + ".CTL")},
               {"T:\\" + name + ".IDX", testing_support::read_file(base() + ".IDX")}});
    std::set<Cut> cuts;
    size_t acknowledged = 0;
    const std::string ctl = "T:\\" + name + ".CTL", idx = "T:\\" + name + ".IDX";
    auto take_all = [&] {
      for (size_t kept = 0; kept <= disk.pending(); ++kept) cuts.insert({disk.cut(kept), acknowledged});
      for (const auto& [a, b] : {std::pair{ctl, idx}, std::pair{idx, ctl}}) {
        for (size_t kept = 0; kept <= disk.pending_of(a); ++kept) {
          for (size_t other : {size_t{0}, SIZE_MAX}) {
            for (bool rest : {false, true}) cuts.insert({disk.cut_apart({{a, kept}, {b, other}}, rest), acknowledged});
          }
        }
      }
    };
    Block blk(op.kind, 1);
    EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 0);
    disk.before_change = take_all;
    for (const Run& run : runs) {
      if (run(blk) != 0) {
        ADD_FAILURE() << "a run failed";
        break;
      }
      ++acknowledged;
      take_all();
    }
    disk.before_change = nullptr;
    return cuts;
  }

  // The host's files become the image's.
  void restore(const MemEnv::Image& image) {
    for (const char* ext : {".CTL", ".IDX", ".NDX", ".BAK", ".SAV"}) std::remove((base() + ext).c_str());
    for (const auto& [path, bytes] : image) testing_support::write_file(file(path.substr(3)), bytes);
  }

  // No slot that owns its record says deleted while the record is one known
  // live (an add would take it over). The record of an add cut short may
  // lie so behind the slot it was to take over: it was never acknowledged.
  void expect_no_live_record_behind_a_deleted_slot(const std::vector<Known>& known) {
    std::string ctl = testing_support::read_file(base() + ".CTL"), idx = testing_support::read_file(base() + ".IDX");
    bool user = kind_ == Block::User;
    size_t recsize = user ? dram_fixture::user::SIZE : dram_fixture::msg::SIZE;
    for (uint32_t k = 1; k <= index_check::table_size(idx); ++k) {
      index_check::Slot s = index_check::slot(idx, k);
      if (s.ptr == 0 || s.re_used != 0 || s.del == 0 || (s.ptr + 1u) * recsize > ctl.size()) continue;
      std::string record = ctl.substr(s.ptr * recsize, recsize);
      for (const Known& live : known) {
        bool same = user ? index_check::upper(index_check::name_of(record)) == index_check::upper(live.name)
                         : dram_fixture::get32(record, dram_fixture::msg::CALLER_NO) == live.number;
        EXPECT_FALSE(live.status == 0 && same && record[0] == 0)
            << "slot " << k << " says deleted, its record (" << live.name << ") is live";
      }
    }
  }

  // The oracle on every cut; effects[i] is what run i made once it returned.
  void expect_every_cut_sound(const Operation& op, const std::vector<Run>& runs, const std::vector<Known>& effects) {
    std::set<Cut> cuts = power_cuts(op, runs);
    ASSERT_FALSE(HasFailure());
    int n = 0;
    for (const Cut& cut : cuts) {
      SCOPED_TRACE("cut " + std::to_string(++n) + " of " + std::to_string(cuts.size()) + ", after " +
                   std::to_string(cut.acknowledged) + " acknowledged");
      restore(cut.image);
      Operation known = op;
      for (size_t i = 0; i < cut.acknowledged && i < effects.size(); ++i) known.known.push_back(effects[i]);
      expect_no_live_record_behind_a_deleted_slot(known.known);
      {
        // Before the oracle's own repair, which would redo a repair undone.
        Block blk(op.kind, 1);
        ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
        for (size_t i = 0; i < cut.acknowledged && i < effects.size(); ++i) {
          EXPECT_EQ(blk.read(effects[i].name.c_str(), effects[i].number), effects[i].status)
              << "the acknowledged change is lost";
        }
      }
      expect_sound(known);
      if (HasFatalFailure()) return;
    }
    std::printf("%s: %zu power cuts, none lost an acknowledged record or left an unusable database\n", op.what,
                cuts.size());
  }
};

TEST_P(PowerCutTest, AtEveryStepLosesNothingAcknowledged) {
  const Operation& op = GetParam();
  std::optional<Known> effect = effect_of(op);
  expect_every_cut_sound(op, {op.run}, effect ? std::vector<Known>{*effect} : std::vector<Known>{});
}

// An add that enlarges the index, then a second add into the new one: both
// acknowledged, both kept. (The new index is named by a rename: a second
// add's sync of the index alone does not make that name durable.)
class PowerCutTwoAdds : public PowerCutTest {};

TEST_F(PowerCutTwoAdds, AnEnlargingAddThenASecondAddKeepsBoth) {
  Operation op;
  for (const Operation& o : operations()) {
    if (std::string(o.id) == "Add7Enlarging") op = o;
  }
  ASSERT_TRUE(op.run);
  expect_every_cut_sound(op, {op.run, [](Block& b) { return b.add({"SECOND", 98}, DRAM_CODE_ADD_NO_SCAN); }},
                         {{"NEWCOMER", 99, 0}, {"SECOND", 98, 0}});
}

// What an acknowledged operation keeps beside the pair survives a power cut
// too: the side file a repair writes the cut-off piece into (a new name),
// and the backup index a rebuild makes as a copy where links are refused.
class PowerCutKeptFiles : public PowerCutTest {
 protected:
  // The image of every cut after the run returned 0.
  std::vector<MemEnv::Image> acknowledged_cuts(const Operation& op, const Run& run) {
    std::vector<MemEnv::Image> images;
    for (const Cut& cut : power_cuts(op, {run})) {
      if (cut.acknowledged == 1) images.push_back(cut.image);
    }
    EXPECT_FALSE(images.empty());
    return images;
  }
};

// A file system without links: the backup index is a copy.
class NoLinks : public dos::EnvWrapper {
 public:
  NoLinks() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~NoLinks() override { dos::set_env(previous_); }
  int link(const char*, const char*) override {
    dos::set_error(dos::ERR_ACCES);
    return -1;
  }

 private:
  dos::Env* previous_;
};

TEST_F(PowerCutKeptFiles, TheRepairsSideFileAndARebuildsCopiedBackup) {
  const Operation& repair = operation("Repair");
  for (const MemEnv::Image& image : acknowledged_cuts(repair, repair.run)) {
    auto kept = image.find("T:\\USER.SAV");
    ASSERT_NE(kept, image.end()) << "the side file is lost";
    EXPECT_NE(kept->second.find("\"hex\":\"7069656365\""), std::string::npos) << kept->second;  // "piece"
  }
  const Operation& rebuild = operation("Rebuild");
  std::string old_index = rebuild.lay_out().idx;
  auto run = [](Block& b) {
    NoLinks no_links;
    return b.op(DRAM_CODE_REORG);
  };
  for (const MemEnv::Image& image : acknowledged_cuts(rebuild, run)) {
    auto backup = image.find("T:\\USER.BAK");
    ASSERT_NE(backup, image.end()) << "the backup index is lost";
    EXPECT_EQ(backup->second, old_index);
  }
}

// The calls that can fail, and how.
struct Failure {
  const char* what;
  FakeEnv::Call call;
  std::function<void(FakeEnv&, int)> arm;  // none: the disk fills up instead
  int16_t reported = DRAM_IO_ERROR;         // the status of an operation that fails
};

TEST_P(CrashTest, EachFailedCallIsReportedAndLeavesItSound) {
  using Call = FakeEnv::Call;
  auto failing = [](Call c, int err) {
    return [c, err](FakeEnv& f, int nth) { f.fail(c, nth, err, -1); };
  };
  const Failure failures[] = {
      {"read EIO", Call::Read, failing(Call::Read, dos::ERR_IO)},
      {"write EIO", Call::Write, failing(Call::Write, dos::ERR_IO)},
      {"write ENOSPC", Call::Write, nullptr},
      {"sync EIO", Call::Sync, failing(Call::Sync, dos::ERR_IO)},
      {"directory sync EIO", Call::SyncDir, failing(Call::SyncDir, dos::ERR_IO)},
      {"rename EIO", Call::Rename, failing(Call::Rename, dos::ERR_IO)},
      {"rename refused, the index in use", Call::Rename, failing(Call::Rename, dos::ERR_ACCES), DRAM_INDEX_IN_USE},
      {"cut EIO", Call::SetLength, failing(Call::SetLength, dos::ERR_IO)},
  };
  int runs = 0;
  {
    const Operation& op = GetParam();
    for (const Failure& failure : failures) {
      SCOPED_TRACE(failure.what);
      lay_out(op);
      int calls;
      {
        Block blk(op.kind, 1);
        ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
        int before = fake.calls(failure.call);
        ASSERT_EQ(op.run(blk), 0);
        calls = fake.calls(failure.call) - before;
      }
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
        lay_out(op);
        int16_t status;
        {
          Block blk(op.kind, 1);
          ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
          std::optional<DiskFills> full;
          if (failure.arm) {
            failure.arm(fake, n);
          } else {
            full.emplace(n);
          }
          status = op.run(blk);
          fake.fail(failure.call, 0);
        }
        // An add is acknowledged before its enlargement, which may then
        // fail on its own; a full disk stops only writes that grow a file.
        bool may_succeed = std::string(op.what).find("enlargement") != std::string::npos || !failure.arm;
        // A repair that cannot read the pair says so as for one that does
        // not open.
        bool unread = op.id == std::string("Repair") && failure.call == Call::Read && status == 1;
        if ((!may_succeed || status != 0) && !unread) {
          EXPECT_EQ(status, failure.reported);
        }
        ++runs;
        expect_sound(op);
        if (HasFatalFailure()) return;
      }
    }
  }
  std::printf("%s: %d failed calls, each reported and each left the database sound\n", GetParam().what, runs);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashTest, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) { return std::string(info.param.id); });
INSTANTIATE_TEST_SUITE_P(Operations, PowerCutTest, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) { return std::string(info.param.id); });

}  // namespace
