// The consistency checker: every kind of damage named on a damaged copy of a
// sound database (written by the independent fixture writer, and by the
// engine), no fault in any database the engine writes, and the
// statistics on an index of known shape.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dram/check.h"
#include "dram/dram.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/support/fake_env.h"

namespace {

using dram::FAULT;
using dram_fixture::Caller;
using dram_fixture::crc16;
using dram_fixture::Database;
using dram_fixture::get16;
using dram_fixture::put16;
using dram_fixture::put8;
using dram_testing::Block;
using dram_testing::DramTest;
namespace user = dram_fixture::user;
namespace msg = dram_fixture::msg;
namespace slot = dram_fixture::slot;

std::set<FAULT> kinds(const dram::CHECK_REPORT& report) {
  std::set<FAULT> out;
  for (const dram::CHECK_FAULT& f : report.faults) out.insert(f.kind);
  return out;
}

// The faults one per line, for failure messages.
std::string listed(const dram::CHECK_REPORT& report) {
  std::string out;
  for (const dram::CHECK_FAULT& f : report.faults) out += std::string(dram::FAULT_NAME(f.kind)) + ": " + f.text + "\n";
  return out;
}

const std::vector<Caller> CALLERS = {
    {"ALICE ADAMS", 11}, {"BOB BROWN", 12}, {"CAROL CHASE", 13},
    {"DAN DOYLE", 14},   {"EVE EVANS", 15, 'N', 1}, {"FRED FOWLER", 16},
};

// The table position whose slot points to record number r (the first).
uint16_t position_of(const Database& d, uint16_t r) {
  for (uint16_t p = 0; p < d.table_size(); ++p) {
    if (d.slot_ptr(p) == r) return p;
  }
  throw std::runtime_error("no slot for the record");
}
size_t slot_byte(const Database& d, uint16_t r) { return Database::slot_at(position_of(d, r)); }
uint16_t code_of(const Database& d, uint16_t r) { return get16(d.idx, slot_byte(d, r) + slot::CODE); }
// An empty position off every sequence that matters here: the last empty one.
uint16_t spare_position(const Database& d) {
  for (uint16_t p = d.table_size() - 1;; --p) {
    if (d.slot_ptr(p) == 0) return p;
  }
}
void move_slot(Database& d, uint16_t r, uint16_t to) {
  size_t from = slot_byte(d, r);
  d.idx.replace(Database::slot_at(to), slot::SIZE, d.idx.substr(from, slot::SIZE));
  d.idx.replace(from, slot::SIZE, std::string(slot::SIZE, '\0'));
}
void set_name(Database& d, uint16_t r, const std::string& name) {
  std::string& c = d.ctl;
  c.replace(r * user::SIZE + user::NAME, user::NAME_WIDTH, std::string(user::NAME_WIDTH, '\0'));
  c.replace(r * user::SIZE + user::NAME, name.size(), name);
}

struct Damage {
  const char* what;
  Block::Kind kind;
  std::function<void(Database&)> apply;
  std::set<FAULT> expected;
};

const std::vector<Damage> DAMAGES = {
    {"an index one byte too long", Block::User, [](Database& d) { d.idx += '\0'; }, {FAULT::INDEX_LENGTH}},
    {"an index of the header slot alone", Block::User, [](Database& d) { d.idx.resize(slot::SIZE); },
     {FAULT::INDEX_LENGTH}},
    {"a table of one slot", Block::User, [](Database& d) { d.idx.resize(2 * slot::SIZE); },
     {FAULT::TABLE_SIZE, FAULT::ORPHAN_RECORD}},
    {"a table of 600 slots", Block::User, [](Database& d) { d.idx.resize(slot::SIZE * 601, '\0'); },
     {FAULT::TABLE_SIZE, FAULT::UNREACHABLE}},
    {"a record count one too high", Block::User,
     [](Database& d) { put16(d.idx, slot::CODE, static_cast<uint16_t>(get16(d.idx, slot::CODE) + 1)); },
     {FAULT::RECORD_COUNT}},
    {"a data file with part of a record at its end", Block::User, [](Database& d) { d.ctl += "x"; },
     {FAULT::DATA_LENGTH}},
    {"a byte in the placeholder record", Block::User, [](Database& d) { put8(d.ctl, 100, 'x'); },
     {FAULT::PLACEHOLDER}},
    {"a flag in the header slot", Block::User, [](Database& d) { put8(d.idx, slot::DEL_FLG, 1); },
     {FAULT::HEADER_SLOT}},
    {"a record number in the header slot", Block::User, [](Database& d) { put16(d.idx, slot::PTR, 1); },
     {FAULT::HEADER_SLOT}},
    {"a slot pointing past the data file", Block::User,
     [](Database& d) { d.set_slot(spare_position(d), 0, 0, 0x1234, 99); }, {FAULT::SLOT_PAST_DATA}},
    {"a slot marked deleted over a live record", Block::User,
     [](Database& d) { put8(d.idx, slot_byte(d, 2) + slot::DEL_FLG, 1); }, {FAULT::SLOT_FLAGS}},
    {"a deleted record under a live slot", Block::User, [](Database& d) { put8(d.ctl, 2 * user::SIZE, 1); },
     {FAULT::SLOT_FLAGS}},
    {"a re-used slot not marked deleted", Block::User,
     [](Database& d) { d.set_slot(spare_position(d), 0, 1, code_of(d, 3), 3); }, {FAULT::SLOT_FLAGS}},
    {"a name that does not hash to its slot's code", Block::User, [](Database& d) { set_name(d, 2, "BOB BRAWN"); },
     {FAULT::SLOT_HASH_KEY}},
    {"a stored hash code unlike the slot's", Block::User,
     [](Database& d) { put16(d.ctl, 2 * user::SIZE + user::HASH_CODE, code_of(d, 2) ^ 1); },
     {FAULT::SLOT_HASH_STORED}},
    {"a slot moved off its probe sequence", Block::User, [](Database& d) { move_slot(d, 1, spare_position(d)); },
     {FAULT::UNREACHABLE}},
    {"a live record behind a deleted twin", Block::User,
     [](Database& d) {
       put8(d.ctl, 1 * user::SIZE, 1);  // ALICE ADAMS deleted, in record and slot
       put8(d.idx, slot_byte(d, 1) + slot::DEL_FLG, 1);
       d.add_user({"alice adams", 21});
     },
     {FAULT::UNREACHABLE}},
    {"a live record behind a deleted twin with bytes after its name's end", Block::User,
     [](Database& d) {
       put8(d.ctl, 1 * user::SIZE, 1);
       put8(d.idx, slot_byte(d, 1) + slot::DEL_FLG, 1);
       put8(d.ctl, 1 * user::SIZE + user::NAME + 12, 'x');  // past the NUL that ends "ALICE ADAMS"
       d.add_user({"alice adams", 21});
     },
     {FAULT::UNREACHABLE}},
    {"two slots for one record", Block::User,
     [](Database& d) { d.idx.replace(Database::slot_at(spare_position(d)), slot::SIZE, d.idx.substr(slot_byte(d, 2), slot::SIZE)); },
     {FAULT::SHARED_RECORD}},
    {"two slots side by side for one record", Block::Msg,
     [](Database& d) {
       uint16_t p = position_of(d, 2);
       d.idx.replace(Database::slot_at(static_cast<uint16_t>(p + 1)), slot::SIZE, d.idx.substr(slot_byte(d, 2), slot::SIZE));
     },
     {FAULT::SHARED_RECORD}},
    {"a record no slot points to", Block::User,
     [](Database& d) {
       d.ctl += dram_fixture::user_record({"GREG GRANT", 17});
       put16(d.idx, slot::CODE, static_cast<uint16_t>(get16(d.idx, slot::CODE) + 1));
     },
     {FAULT::ORPHAN_RECORD}},
    {"two live names apart in the case of every letter", Block::User,
     [](Database& d) {
       d.add_user({"abcdefghijklmnopqrstuvwxyz", 21});
       d.add_user({"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 22});
       d.add_user({"A@[", 23});  // beside the letters: no case to fold
       d.add_user({"A`{", 24});
     },
     {FAULT::DUPLICATE}},
    {"two live records with one name", Block::User,
     [](Database& d) {
       uint16_t code = crc16("ALICE ADAMS");
       set_name(d, 2, "Alice Adams");
       put16(d.ctl, 2 * user::SIZE + user::HASH_CODE, code);
       put16(d.idx, slot_byte(d, 2) + slot::CODE, code);
       move_slot(d, 2, d.free_position(code));
     },
     {FAULT::DUPLICATE}},
    {"a USER_MSG stored hash code unlike the slot's", Block::Msg,
     [](Database& d) { put16(d.ctl, 3 * msg::SIZE + msg::HASH_CODE, code_of(d, 3) ^ 0x100); },
     {FAULT::SLOT_HASH_STORED}},
    {"a USER_MSG slot moved off its probe sequence", Block::Msg,
     [](Database& d) { move_slot(d, 4, spare_position(d)); }, {FAULT::UNREACHABLE}},
    {"two live USER_MSG records of one caller and hash code", Block::Msg,
     [](Database& d) {
       uint16_t code = code_of(d, 1);
       dram_fixture::put32(d.ctl, 2 * msg::SIZE + msg::CALLER_NO, CALLERS[0].number);
       put16(d.ctl, 2 * msg::SIZE + msg::HASH_CODE, code);
       put16(d.idx, slot_byte(d, 2) + slot::CODE, code);
       move_slot(d, 2, d.free_position(code));
     },
     {FAULT::DUPLICATE}},
};

class CheckTest : public DramTest {
 protected:
  // The database's files, as the fixture writer or the engine wrote them.
  Database fixture_base(Block::Kind kind) const {
    Database d(kind == Block::User ? user::SIZE : msg::SIZE);
    for (const Caller& c : CALLERS) kind == Block::User ? d.add_user(c) : d.add_msg(c);
    return d;
  }
  // False when the engine refused a step.
  bool engine_base(Block::Kind kind, Database* d) {
    std::string base = file(kind == Block::User ? "USER" : "USER_MSG");
    std::remove((base + ".CTL").c_str());
    std::remove((base + ".IDX").c_str());
    {
      Block b(kind);
      if (b.op(dram::DRAM_CODE_CREATE) != 0) return false;
      for (const Caller& c : CALLERS) {
        std::strcpy(b->STRING_KEY, c.name.c_str());
        b->BINARY_KEY = c.number;
        std::string rec = kind == Block::User ? dram_fixture::user_record(c) : dram_fixture::msg_record(c);
        std::memcpy(kind == Block::User ? static_cast<void*>(b->USER_REC) : static_cast<void*>(b->USER_MSG_REC),
                    rec.data(), rec.size());
        if (b.op(dram::DRAM_CODE_ADD) != 0) return false;
      }
    }
    d->ctl = testing_support::read_file(base + ".CTL");
    d->idx = testing_support::read_file(base + ".IDX");
    return true;
  }
  // The full report; the verdict that stops at the first fault deciding it
  // must agree with it, both with leftovers allowed and without, and so
  // must the listing that makes the texts of one kind alone (recover's).
  dram::CHECK_REPORT check(Block::Kind kind, const Database& d) {
    d.write(file(kind == Block::User ? "USER" : "USER_MSG"));
    Block b(kind, 1);
    dram::CHECK_REPORT report;
    EXPECT_EQ(dram::DRAM_CHECK(b.b, &report), 0);
    dram::PAIR_BYTES files;
    EXPECT_EQ(dram::read_named_pair(b.b, &files), 0);
    EXPECT_EQ(dram::pair_is_sound(b->DAT_KEYTYPE, b->DAT_RECSIZE, files, false), report.faults.empty())
        << listed(report);
    EXPECT_EQ(dram::pair_is_sound(b->DAT_KEYTYPE, b->DAT_RECSIZE, files, true), report.damage() == 0)
        << listed(report);
    dram::CHECK_REPORT lean;
    dram::list_faults(b->DAT_KEYTYPE, b->DAT_RECSIZE, files, &lean, dram::FAULT::SLOT_PAST_DATA);
    EXPECT_EQ(lean.faults.size(), report.faults.size()) << listed(report);
    for (size_t i = 0; i < lean.faults.size() && i < report.faults.size(); ++i) {
      const dram::CHECK_FAULT &f = lean.faults[i], &g = report.faults[i];
      EXPECT_EQ(f.kind, g.kind) << g.text;
      EXPECT_EQ(f.cause, g.cause) << g.text;
      EXPECT_EQ(f.text, f.kind == dram::FAULT::SLOT_PAST_DATA ? g.text : "") << g.text;
    }
    return report;
  }
  void expect_each_damage_named(bool from_engine) {
    for (const Damage& damage : DAMAGES) {
      SCOPED_TRACE(damage.what);
      Database d = fixture_base(damage.kind);
      if (from_engine) {
        ASSERT_TRUE(engine_base(damage.kind, &d));
      }
      dram::CHECK_REPORT sound = check(damage.kind, d);
      ASSERT_TRUE(sound.faults.empty()) << listed(sound);
      damage.apply(d);
      dram::CHECK_REPORT report = check(damage.kind, d);
      EXPECT_EQ(kinds(report), damage.expected) << listed(report);
    }
  }
};

TEST_F(CheckTest, NamesEachDamageOfAFixtureDatabase) { expect_each_damage_named(false); }

TEST_F(CheckTest, NamesEachDamageOfADatabaseTheEngineWrote) {
  expect_each_damage_named(true);
}

TEST_F(CheckTest, FaultTextsNameTheSlotsAndRecords) {
  Database d = fixture_base(Block::User);
  uint16_t p = position_of(d, 2);
  put8(d.idx, Database::slot_at(p) + slot::DEL_FLG, 1);
  dram::CHECK_REPORT report = check(Block::User, d);
  ASSERT_EQ(report.faults.size(), 1u);
  EXPECT_EQ(report.faults[0].text,
            "slot " + std::to_string(p + 1) + " (record 2) has delete flag 1, the record 0");
  EXPECT_STREQ(dram::FAULT_NAME(report.faults[0].kind), "slot-flags");
}

// A piece of a record at the end of the data file is what an add cut short
// left only while no slot reaches it and the count does not count it: the
// add syncs a whole record before it writes either. Else the file was cut.
TEST_F(CheckTest, APieceOfARecordIsALeftoverOnlyWhereNothingReachesIt) {
  struct Case {
    const char* what;
    Block::Kind kind;
    std::function<void(Database&)> apply;
    dram::CAUSE cause;
    const char* named;  // in the fault's text, after "records"
  };
  const Case cases[] = {
      {"a piece after the last record", Block::User, [](Database& d) { d.ctl += "xx"; }, dram::CAUSE::ADD, ""},
      {"the last record cut short", Block::User, [](Database& d) { d.ctl.resize(d.ctl.size() - 50); },
       dram::CAUSE::DAMAGE, ": record 6 (\"FRED FOWLER\"), which slot "},
      {"the last record cut inside its name", Block::User,
       [](Database& d) { d.ctl.resize(d.ctl.size() - user::SIZE + 5); }, dram::CAUSE::DAMAGE, ": record 6, which slot "},
      {"a piece the count counts", Block::User,
       [](Database& d) {
         d.ctl += "xx";
         put16(d.idx, slot::CODE, static_cast<uint16_t>(get16(d.idx, slot::CODE) + 1));
       },
       dram::CAUSE::DAMAGE, ": record 7, which the count counts, holds 2 of its 176 bytes"},
      {"a piece that the table's last slot reaches", Block::User,
       [](Database& d) {
         d.ctl += "xx";
         d.set_slot(static_cast<uint16_t>(d.table_size() - 1), 0, 0, 0x1234, 7);
       },
       dram::CAUSE::DAMAGE, ": record 7, which slot 503 reaches"},
      {"an area's last record cut short", Block::Msg, [](Database& d) { d.ctl.pop_back(); }, dram::CAUSE::DAMAGE,
       ": record 6 (caller 16), which slot "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database d = fixture_base(c.kind);
    c.apply(d);
    dram::CHECK_REPORT report = check(c.kind, d);
    ASSERT_FALSE(report.faults.empty());
    const dram::CHECK_FAULT& f = report.faults[0];
    EXPECT_EQ(f.kind, FAULT::DATA_LENGTH) << listed(report);
    EXPECT_EQ(f.cause, c.cause) << f.text;
    size_t end = f.text.find("records") + 7;
    EXPECT_EQ(f.text.substr(end, std::strlen(c.named)), c.named) << f.text;
    if (c.cause == dram::CAUSE::ADD) {
      EXPECT_EQ(f.text.size(), end);
    }
  }
}

// Record numbers are 16 bits: a data file may hold records 1 to 65,535,
// and one more is more than a slot can point to.
TEST_F(CheckTest, ADataFileHoldsRecordsUpToTheLastNumberASlotReaches) {
  for (uint32_t records : {65535u, 65536u}) {
    SCOPED_TRACE(records);
    dram::PAIR_BYTES files;
    files.ctl.assign((records + 1) * msg::SIZE, 0);
    files.idx.assign(slot::SIZE * 504, 0);
    files.ctl_length = static_cast<uint32_t>(files.ctl.size());
    files.idx_length = static_cast<uint32_t>(files.idx.size());
    dram::CHECK_REPORT report;
    dram::check_files(dram::KEY_USER_MSG, msg::SIZE, files, &report, false);
    EXPECT_EQ(kinds(report).count(FAULT::DATA_LENGTH), records > 65535 ? 1u : 0u);
  }
}

TEST_F(CheckTest, RefusesWhatItCannotRead) {
  Block b(Block::User);
  dram::CHECK_REPORT report;
  EXPECT_EQ(dram::DRAM_CHECK(b.b, &report), 1);  // no files
  ASSERT_EQ(b.op(dram::DRAM_CODE_CREATE), 0);
  EXPECT_EQ(dram::DRAM_CHECK(b.b, &report), 1);  // an open block
  ASSERT_EQ(b.op(dram::DRAM_CODE_CLOSE), 0);
  EXPECT_EQ(dram::DRAM_CHECK(b.b, &report), 0);
  EXPECT_EQ(b->DRAM_STATUS, 0);
  fake.fail(testing_support::FakeEnv::Call::Read, 2, dos::ERR_IO, -1);  // every read from the second on
  EXPECT_EQ(dram::DRAM_CHECK(b.b, &report), 1);
}

TEST_F(CheckTest, WaitsForALockerThenGivesUpBusy) {
  Block checker(Block::User, 1), holder(Block::User, 1);
  ASSERT_EQ(holder.op(dram::DRAM_CODE_CREATE), 0);
  ASSERT_EQ(dram::LOCK_DAT(holder.b, 0, 176), 0);
  dram::CHECK_REPORT report;
  EXPECT_EQ(dram::DRAM_CHECK(checker.b, &report), dram::DRAM_BUSY);
  EXPECT_EQ(fake.delay_calls(), 20);
  dram::UNLOCK_DAT(holder.b);
  EXPECT_EQ(dram::DRAM_CHECK(checker.b, &report), 0);
}

// An index of known shape: Y behind a re-used slot at its home position, a
// deleted record at home, and a live one.
TEST_F(CheckTest, MeasuresSlotsProbesAndWhatARebuildWouldChange) {
  // Two names with one home position (of 503) and different codes.
  std::string x, y;
  for (int i = 0; y.empty(); ++i) {
    std::string a = "CALLER " + std::to_string(i);
    for (int j = 0; j < i; ++j) {
      std::string b = "CALLER " + std::to_string(j);
      if (crc16(a) % 503 == crc16(b) % 503 && crc16(a) != crc16(b)) {
        x = b;
        y = a;
      }
    }
  }
  Database d(user::SIZE);
  uint16_t home = crc16(y) % 503;
  d.set_slot(home, 1, 1, crc16(x), 1);  // X's slot, its record handed to Y
  d.add_user({y, 1});                   // lands one step on
  d.add_user({"ZOE ZIMMER", 2, 'N', 1});
  d.add_user({"AL AMES", 3});
  dram::CHECK_REPORT report = check(Block::User, d);
  ASSERT_TRUE(report.faults.empty()) << listed(report);
  const dram::CHECK_STATS& s = report.stats;
  EXPECT_EQ(s.table_size, 503u);
  EXPECT_EQ(s.index_bytes, 3024u);
  EXPECT_EQ(s.records, 3u);
  EXPECT_EQ(s.record_count, 3u);
  EXPECT_EQ(s.live, 2u);
  EXPECT_EQ(s.deleted, 1u);
  EXPECT_EQ(s.re_used, 1u);
  EXPECT_EQ(s.empty, 499u);
  EXPECT_EQ(s.probe_lengths, (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(s.probe_max, 2u);
  EXPECT_DOUBLE_EQ(s.probe_mean, 4.0 / 3);
  EXPECT_EQ(s.rebuilt_probe_max, 1u);
  EXPECT_DOUBLE_EQ(s.rebuilt_probe_mean, 1.0);
}

TEST_F(CheckTest, FindsNoFaultInANewDatabase) {
  for (Block::Kind kind : {Block::User, Block::Msg}) {
    Block b(kind, 1);
    ASSERT_EQ(b.op(dram::DRAM_CODE_CREATE), 0);
    ASSERT_EQ(b.op(dram::DRAM_CODE_CLOSE), 0);
    dram::CHECK_REPORT report;
    ASSERT_EQ(dram::DRAM_CHECK(b.b, &report), 0);
    EXPECT_TRUE(report.faults.empty()) << listed(report);
    EXPECT_EQ(report.stats.empty, 503u);
  }
}

// Sound area pairs at the edges of the checker's arithmetic: a probe
// sequence that steps from the table's last position exactly onto its first
// (code 502 has its home at position 502 and a step of 1, so its second
// record sits at position 0); and two keys, a record's hash code and caller
// number, that share their bits in any narrower packing of the pair.
TEST_F(CheckTest, FindsNoFaultInAreaPairsAtTheEdgesOfItsArithmetic) {
  struct Record {
    uint16_t code;
    uint32_t number;
  };
  const std::vector<std::vector<Record>> pairs = {
      {{502, 21}, {502, 22}},
      {{0, 65541}, {1, 5}},
  };
  for (const std::vector<Record>& records : pairs) {
    SCOPED_TRACE(records[0].number);
    Database d(msg::SIZE);
    for (const Record& r : records) {
      std::string record = dram_fixture::msg_record({"", r.number});
      put16(record, msg::HASH_CODE, r.code);
      d.append(record, r.code);
    }
    dram::CHECK_REPORT report = check(Block::Msg, d);
    EXPECT_TRUE(report.faults.empty()) << listed(report);
  }
}

// A table of a size that is not one of the engine's, under 256 slots: a
// code's step (its high byte) is taken modulo the table too, so the walks
// stay inside it. Code 51205 has its home at position 5 of 100, and a step
// of 200 % 100, that is 1.
TEST_F(CheckTest, ATableSmallerThanAStepIsWalkedWithinItself) {
  Database d(msg::SIZE, 100);
  for (uint32_t number : {21u, 22u}) {
    std::string record = dram_fixture::msg_record({"", number});
    put16(record, msg::HASH_CODE, 51205);
    d.append(record, 51205);
  }
  ASSERT_EQ(d.slot_ptr(6), 2);
  dram::CHECK_REPORT report = check(Block::Msg, d);
  EXPECT_EQ(kinds(report), std::set<FAULT>{FAULT::TABLE_SIZE}) << listed(report);
}

// The engine's own life of a database: adds up to an expansion, deletes,
// undeletes, adds that take over deleted records in both modes, a rebuild.
// The checker must find nothing wrong at any point.
TEST_F(CheckTest, FindsNoFaultInADatabaseTheEngineKeeps) {
  Block b(Block::User, 1);
  ASSERT_EQ(b.op(dram::DRAM_CODE_CREATE), 0);
  auto add = [&](const std::string& name, uint32_t number, int16_t code) {
    std::string rec = dram_fixture::user_record({name, number});
    std::memcpy(b->USER_REC, rec.data(), rec.size());
    std::strcpy(b->STRING_KEY, name.c_str());
    ASSERT_EQ(b.op(code), 0) << name;
  };
  auto name_flag = [&](const std::string& name, int16_t code) {
    std::strcpy(b->STRING_KEY, name.c_str());
    ASSERT_EQ(b.op(code), 0) << name;
  };
  auto expect_sound = [&](const char* stage) -> dram::CHECK_STATS {
    SCOPED_TRACE(stage);
    EXPECT_EQ(b.op(dram::DRAM_CODE_CLOSE), 0);
    dram::CHECK_REPORT report;
    EXPECT_EQ(dram::DRAM_CHECK(b.b, &report), 0);
    EXPECT_TRUE(report.faults.empty()) << listed(report);
    EXPECT_EQ(b.op(dram::DRAM_CODE_OPEN), 0);
    return report.stats;
  };
  for (uint32_t i = 1; i <= 400; ++i) add("CALLER " + std::to_string(i), i, dram::DRAM_CODE_ADD);
  EXPECT_EQ(expect_sound("400 adds").table_size, 2017u);
  for (uint32_t i = 1; i <= 400; i += 10) name_flag("CALLER " + std::to_string(i), dram::DRAM_CODE_DELETE);
  EXPECT_EQ(expect_sound("40 deletes").deleted, 40u);
  for (uint32_t i = 1; i <= 100; i += 10) name_flag("caller " + std::to_string(i), dram::DRAM_CODE_UNDELETE);
  EXPECT_EQ(expect_sound("10 undeletes").deleted, 30u);
  for (uint32_t i = 401; i <= 420; ++i) add("CALLER " + std::to_string(i), i, dram::DRAM_CODE_ADD);
  dram::CHECK_STATS taken = expect_sound("20 adds that take over deleted records");
  EXPECT_EQ(taken.records, 400u);
  EXPECT_GT(taken.re_used, 0u);
  for (uint32_t i = 421; i <= 430; ++i) add("CALLER " + std::to_string(i), i, dram::DRAM_CODE_ADD_NO_SCAN);
  EXPECT_EQ(expect_sound("10 adds at the end").records, 410u);
  ASSERT_EQ(b.op(dram::DRAM_CODE_REORG), 0);
  dram::CHECK_STATS rebuilt = expect_sound("a rebuild");
  EXPECT_EQ(rebuilt.re_used, 0u);
  EXPECT_EQ(rebuilt.live + rebuilt.deleted, taken.live + taken.deleted + 10);
}

TEST_F(CheckTest, FindsNoFaultInAreaRecordsTheEngineAdds) {
  Block b(Block::Msg, 1);
  ASSERT_EQ(b.op(dram::DRAM_CODE_CREATE), 0);
  for (uint32_t i = 1; i <= 380; ++i) {
    // Each caller twice under two names: one number, two hash codes.
    for (const std::string& name : {"CALLER " + std::to_string(i), "ALIAS " + std::to_string(i)}) {
      std::string rec = dram_fixture::msg_record({name, i, 'T', static_cast<uint8_t>(i % 7 == 0)});
      std::memcpy(b->USER_MSG_REC, rec.data(), rec.size());
      std::strcpy(b->STRING_KEY, name.c_str());
      b->BINARY_KEY = i;
      ASSERT_EQ(b.op(dram::DRAM_CODE_ADD_NO_SCAN), 0) << name;
    }
  }
  ASSERT_EQ(b.op(dram::DRAM_CODE_CLOSE), 0);
  dram::CHECK_REPORT report;
  ASSERT_EQ(dram::DRAM_CHECK(b.b, &report), 0);
  EXPECT_TRUE(report.faults.empty()) << listed(report);
  EXPECT_EQ(report.stats.table_size, 2017u);
}

}  // namespace
