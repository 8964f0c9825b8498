// The commands that change records (add, set, delete, undelete) on pairs
// the engine wrote, checked on the files' bytes: what changes, what is
// refused with nothing written, and the caller numbers add hands out.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/support/mem_env.h"
#include "tests/tool/run_tool.h"

namespace {

using dram_fixture::get16;
using dram_fixture::get32;
using dram_fixture::get8;
namespace user = dram_fixture::user;
namespace msg = dram_fixture::msg;
namespace slot = dram_fixture::slot;

class ChangeTest : public dram_testing::DramTest {
 protected:
  int run(std::initializer_list<std::string> args) { return tool_testing::run_tool(fake, args); }
  std::string ctl(const char* base = "USER") const { return testing_support::read_file(file(std::string(base) + ".CTL")); }
  std::string idx(const char* base = "USER") const { return testing_support::read_file(file(std::string(base) + ".IDX")); }
  // The slot whose record number is record.
  size_t slot_of(const std::string& index, uint16_t record) const {
    for (size_t at = slot::SIZE; at < index.size(); at += slot::SIZE) {
      if (get16(index, at + slot::PTR) == record) return at;
    }
    return 0;
  }
  // T:\USER from the engine: JANE DOE (caller 1, level T), JOHN ROE (5).
  void make_users() {
    ASSERT_EQ(run({"create", "T:\\USER"}), 0);
    ASSERT_EQ(run({"add", "T:\\USER", "--name", "Jane Doe", "--level", "T", "--password", "HUSH"}), 0) << fake.console;
    ASSERT_EQ(run({"add", "T:\\USER", "--name", "JOHN ROE", "--number", "5", "--level", "N"}), 0) << fake.console;
  }
};

TEST_F(ChangeTest, AddStoresTheNameInCapitalsAndNumbersCallersAsTheHost) {
  make_users();
  std::string data = ctl();
  EXPECT_EQ(data.substr(user::SIZE + user::NAME, 9), std::string("JANE DOE\0", 9));
  EXPECT_EQ(get32(data, user::SIZE + user::CALLER_NO), 1u);  // the first caller of an empty file
  ASSERT_EQ(run({"delete", "T:\\USER", "john roe"}), 0);
  // One past the highest any record holds, the deleted one included.
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "ann lee"}), 0);
  // Code 3 takes over JOHN ROE's deleted record, and says so.
  EXPECT_EQ(fake.out.rfind("added \"ANN LEE\" as record 2 in slot ", 0), 0u) << fake.out;
  EXPECT_NE(fake.out.find(", caller number 6\ntook over deleted record 2, JOHN ROE\n"), std::string::npos) << fake.out;
  EXPECT_EQ(run({"undelete", "T:\\USER", "john roe"}), 1);
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "ann lea"}), 0);  // appended: no one's place taken
  EXPECT_EQ(fake.out.find("took over"), std::string::npos) << fake.out;
  EXPECT_EQ(get32(ctl(), 2 * user::SIZE + user::CALLER_NO), 6u);
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
}

// An undelete of a live record, or a delete of a deleted one, writes
// nothing and says so; where the slot says otherwise than its record (a
// torn pair) it says what mends that.
TEST_F(ChangeTest, AStatusAsAskedAlreadyChangesNothingAndSaysSo) {
  make_users();
  ASSERT_EQ(run({"delete", "T:\\USER", "JOHN ROE"}), 0);
  const std::string data = ctl(), index = idx();
  EXPECT_EQ(run({"undelete", "T:\\USER", "jane doe"}), 0);
  EXPECT_EQ(fake.out, "record 1 \"jane doe\" is live already: nothing changed\n");
  EXPECT_EQ(run({"delete", "T:\\USER", "JOHN ROE"}), 0);
  EXPECT_EQ(fake.out, "record 2 \"JOHN ROE\" is deleted already: nothing changed\n");
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);

  std::string torn = index;
  torn[slot_of(index, 1) + slot::DEL_FLG] = 1;  // JANE DOE's slot says deleted, her record live
  testing_support::write_file(file("USER.IDX"), torn);
  EXPECT_EQ(run({"undelete", "T:\\USER", "JANE DOE"}), 1);
  EXPECT_EQ(fake.console, "dram: undelete T:\\USER: record 1 \"JANE DOE\" is live already, but its slot says deleted: "
                          "nothing changed (dram check --repair sets the slot from its record)\n");
  EXPECT_EQ(fake.out, "");
  EXPECT_EQ(idx(), torn);
  EXPECT_EQ(ctl(), data);
}

// A record deleted, taken over by another name's add, deleted again and
// taken over by an add of its first name, is met by a read through its
// first slot, which says re-used (and deleted): an undelete of it is
// nothing to do, not a torn pair.
TEST_F(ChangeTest, AnUndeleteOfALiveRecordMetThroughAReusedSlotChangesNothing) {
  make_users();
  ASSERT_EQ(run({"delete", "T:\\USER", "JOHN ROE"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER", "--name", "ANN LEE"}), 0);
  ASSERT_EQ(run({"delete", "T:\\USER", "ANN LEE"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER", "--name", "JOHN ROE"}), 0);
  ASSERT_NE(fake.out.find("took over deleted record 2, ANN LEE"), std::string::npos) << fake.out;
  const std::string index = idx();
  bool reused = false;  // a slot of record 2 that says re-used and deleted
  for (size_t at = slot::SIZE; at < index.size(); at += slot::SIZE) {
    reused = reused || (get16(index, at + slot::PTR) == 2 && get8(index, at + slot::RE_USED) != 0 &&
                        get8(index, at + slot::DEL_FLG) != 0);
  }
  ASSERT_TRUE(reused);
  const std::string data = ctl();
  EXPECT_EQ(run({"undelete", "T:\\USER", "john roe"}), 0) << fake.console;
  EXPECT_EQ(fake.out, "record 2 \"john roe\" is live already: nothing changed\n");
  EXPECT_EQ(fake.console, "");
  EXPECT_EQ(idx(), index);
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
}

// VORAN compares levels byte for byte: a level in lower case is kept, with a
// warning that no /A pair in capitals covers it.
TEST_F(ChangeTest, ALowerCaseLevelIsKeptWithAWarning) {
  make_users();
  EXPECT_EQ(run({"set", "T:\\USER", "JANE DOE", "--level", "t"}), 0);
  EXPECT_EQ(fake.console, "dram: warning: level t is lower case; VORAN compares levels case-sensitively, so only an /A "
                          "pair that names t itself moves this caller (an /A of T does not)\n");
  EXPECT_EQ(get8(ctl(), user::SIZE + user::PRIVEL), 't');
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "ANN LEE", "--level", "n"}), 0);
  EXPECT_NE(fake.console.find("warning: level n is lower case"), std::string::npos);
  EXPECT_EQ(run({"set", "T:\\USER", "JANE DOE", "--level", "N"}), 0);
  EXPECT_EQ(fake.console, "");
}

TEST_F(ChangeTest, AddRefusesWhatTheHostWouldNotHold) {
  make_users();
  const std::string data = ctl(), index = idx();
  for (std::initializer_list<std::string> args : {
           std::initializer_list<std::string>{"add", "T:\\USER", "--name", "NEW ONE", "--number", "0"},
           {"add", "T:\\USER", "--name", " NEW ONE"},
           {"add", "T:\\USER", "--name", "NEW\tONE"},
           {"add", "T:\\USER", "--name", "NEW ONE", "--home", "C:\\BBS"},  // a backslash is written \\.
           {"add", "T:\\USER", "--name", "NEW ONE", "--home", "a\\x00b"},
           {"add", "T:\\USER", "--name", "NEW ONE", "--hash-code", "7"},
       }) {
    EXPECT_EQ(run(args), 2) << *(args.begin() + 3);
    EXPECT_EQ(fake.console.rfind("dram: ", 0), 0u) << fake.console;
  }
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "NEW ONE", "--number", "5"}), 1);  // JOHN ROE's
  EXPECT_EQ(fake.console, "dram: not added: caller number 5 belongs to live record 2 already\n");
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "NEW ONE", "--home", "C:\\\\BBS \\x81"}), 0);
  EXPECT_EQ(ctl().substr(3 * user::SIZE + user::HOME, 10), std::string("C:\\BBS \x81\0", 9) + '\0');
}

TEST_F(ChangeTest, SetChangesOnlyTheGivenFieldsOfOneLiveRecord) {
  make_users();
  const std::string index = idx();
  std::string expected = ctl();
  EXPECT_EQ(run({"set", "T:\\USER", "jane doe", "--level", "N", "--home", "Boise, ID", "--calls", "12"}), 0)
      << fake.console;
  EXPECT_EQ(fake.out, "set record 1 \"jane doe\": level T -> N, home  -> Boise, ID, calls 0 -> 12\n");
  expected[user::SIZE + user::PRIVEL] = 'N';
  expected.replace(user::SIZE + user::HOME, 9, "Boise, ID");
  dram_fixture::put16(expected, user::SIZE + 135, 12);
  EXPECT_EQ(ctl(), expected);
  EXPECT_EQ(idx(), index);  // neither the name nor its hash changed

  std::string code = std::to_string(dram_fixture::crc16("JOHN ROE"));
  EXPECT_EQ(run({"set", "T:\\USER", "--hash", code, "--number", "5", "--password", "NEW"}), 0);
  EXPECT_EQ(fake.out, "set record 2 the record of hash code " + code + " and caller 5: password (hidden) -> (hidden)\n");
  EXPECT_EQ(ctl().substr(2 * user::SIZE + 113, 4), std::string("NEW\0", 4));
  EXPECT_EQ(run({"set", "T:\\USER", "JANE DOE", "--level", "N"}), 0);
  EXPECT_EQ(fake.out, "record 1 \"JANE DOE\" holds those values already\n");
  EXPECT_EQ(run({"set", "T:\\USER", "JANE DOE", "--number", "9"}), 0);  // a caller number is no key
  EXPECT_EQ(get32(ctl(), user::SIZE + user::CALLER_NO), 9u);
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;

  // A write or sync that fails is reported, never "set".
  for (auto call : {testing_support::FakeEnv::Call::Write, testing_support::FakeEnv::Call::Sync}) {
    fake.fail(call, 1, dos::ERR_IO, -1);
    EXPECT_EQ(run({"set", "T:\\USER", "JANE DOE", "--level", "A"}), 3);
    fake.fail(call, 0);
    EXPECT_EQ(fake.out, "");
    EXPECT_NE(fake.console.find("I/O error"), std::string::npos) << fake.console;
  }
}

TEST_F(ChangeTest, SetRefusesBadInputAndWritesNothing) {
  make_users();
  ASSERT_EQ(run({"add", "T:\\USER", "--name", "GONE AWAY"}), 0);
  ASSERT_EQ(run({"delete", "T:\\USER", "GONE AWAY"}), 0);
  const std::string data = ctl(), index = idx();
  struct Case {
    std::initializer_list<std::string> args;
    int status;
    std::string console;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"set", "T:\\USER", "JANE DOE", "--name", "JANE ROE"}, 2,
            "dram: set cannot change the name, the record's key: delete the record and add it anew\n"},
           {{"set", "T:\\USER", "JANE DOE", "--level", "TN"}, 2, "dram: --level takes one character\n"},
           {{"set", "T:\\USER", "JANE DOE", "--calls", "65536"}, 2, "dram: --calls takes a number from 0 to 65535\n"},
           {{"set", "T:\\USER", "JANE DOE", "--home", std::string(31, 'h')}, 2,
            "dram: --home takes at most 30 characters\n"},
           {{"set", "T:\\USER", "JANE DOE", "--phone", "555\\q"}, 2,
            "dram: --phone has a \\ that is neither \\\\ nor \\xNN\n"},
           {{"set", "T:\\USER", "JANE DOE", "--number", "0"}, 2,
            "dram: caller number 0 is no caller's: the host numbers its callers from 1\n"},
           {{"set", "T:\\USER", "JANE DOE", "--hash-code", "1"}, 2, "dram: unknown option --hash-code for set\n"},
           {{"set", "T:\\USER", "JANE DOE", "--highest-read", "1"}, 2,
            "dram: --highest-read is not a field of caller records\n"},
           {{"set", "T:\\USER", "JANE DOE"}, 2,
            "dram: set needs a --FIELD VALUE to change (dram add --help lists the fields)\n"},
           {{"set", "T:\\USER", "--hash", "1", "--level", "N"}, 2,
            "dram: set finds a record by NAME, or --hash CODE and --number N\n"},
           {{"set", "T:\\USER", "GONE AWAY", "--level", "N"}, 1,
            "dram: set T:\\USER: \"GONE AWAY\" is deleted (undelete it first)\n"},
           {{"set", "T:\\USER", "NO BODY", "--level", "N"}, 1, "dram: set T:\\USER: \"NO BODY\" not found\n"},
           {{"set", "T:\\USER", "JANE DOE", "--number", "5"}, 1,
            "dram: set T:\\USER: caller number 5 belongs to live record 2 already\n"},
       }) {
    EXPECT_EQ(run(c.args), c.status) << fake.console;
    EXPECT_EQ(fake.console.substr(0, c.console.size()), c.console);
    EXPECT_EQ(fake.out, "");
  }
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);
}

TEST_F(ChangeTest, NothingIsWrittenWhileAnotherProcessHoldsTheLock) {
  make_users();
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE DOE", "--number", "1"}), 0);
  const std::string data = ctl(), index = idx(), area = ctl("USER_MSG");
  dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  dos::Handle other_area = dos::open("T:\\USER_MSG.CTL", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(other, 0, user::SIZE), 0);
  ASSERT_EQ(dos::lock(other_area, 0, msg::SIZE), 0);
  for (std::initializer_list<std::string> args : {
           std::initializer_list<std::string>{"set", "T:\\USER", "JANE DOE", "--level", "N", "--no-wait"},
           {"add", "T:\\USER", "--name", "NEW ONE", "--no-wait"},
           {"delete", "T:\\USER", "JANE DOE", "--no-wait"},
           {"delete", "T:\\USER_MSG", "JANE DOE", "--number", "1", "--no-wait"},
       }) {
    EXPECT_EQ(run(args), 3);
    EXPECT_NE(fake.console.find(".CTL is locked by another process (did not wait)\n"), std::string::npos)
        << fake.console;
  }
  EXPECT_EQ(fake.delay_calls(), 0);
  dos::close(other);
  dos::close(other_area);
  EXPECT_EQ(ctl(), data);
  EXPECT_EQ(idx(), index);
  EXPECT_EQ(ctl("USER_MSG"), area);
}

TEST_F(ChangeTest, AreaRecordsAreDeletedAndUndeletedByHashCodeAndNumber) {
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE DOE", "--number", "17"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "ANN LEE", "--number", "18", "--banned", "1"}), 0);
  std::string code = std::to_string(dram_fixture::crc16("JANE DOE"));
  EXPECT_EQ(run({"delete", "T:\\USER_MSG", "--hash", code, "--number", "17"}), 0) << fake.console;
  EXPECT_EQ(fake.out, "deleted record 1 the record of hash code " + code + " and caller 17\n");
  size_t at = slot_of(idx("USER_MSG"), 1);
  EXPECT_EQ(get8(ctl("USER_MSG"), msg::SIZE + msg::DELETED), 1);
  EXPECT_EQ(get8(idx("USER_MSG"), at + slot::DEL_FLG), 1);
  std::string deleted = ctl("USER_MSG") + idx("USER_MSG");
  EXPECT_EQ(run({"delete", "T:\\USER_MSG", "JANE DOE", "--number", "17"}), 0);  // deleted already: so be it
  EXPECT_EQ(ctl("USER_MSG") + idx("USER_MSG"), deleted);
  EXPECT_EQ(run({"delete", "T:\\USER_MSG", "ANN LEE", "--number", "18"}), 1);
  EXPECT_EQ(fake.console, "dram: delete T:\\USER_MSG: caller 18 (\"ANN LEE\") is banned and stays\n");
  EXPECT_EQ(run({"check", "T:\\USER_MSG"}), 0) << fake.out;

  // A caller 17 added live again under another name, past the deleted
  // record: undeleting that one would make two live records of one key.
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE ROE", "--number", "17", "--no-reuse"}), 0);
  std::string index = idx("USER_MSG"), data = ctl("USER_MSG");
  EXPECT_EQ(run({"undelete", "T:\\USER_MSG", "--hash", code, "--number", "17"}), 1);
  EXPECT_EQ(fake.console, "dram: undelete T:\\USER_MSG: the record of hash code " + code +
                              " and caller 17 is live already in record 3; record 1 stays deleted\n");
  EXPECT_EQ(idx("USER_MSG"), index);
  EXPECT_EQ(ctl("USER_MSG"), data);
  ASSERT_EQ(run({"delete", "T:\\USER_MSG", "JANE ROE", "--number", "17"}), 0);
  EXPECT_EQ(run({"undelete", "T:\\USER_MSG", "JANE DOE", "--number", "17"}), 0) << fake.console;
  EXPECT_EQ(get8(ctl("USER_MSG"), msg::SIZE + msg::DELETED), 0);
  EXPECT_EQ(get8(idx("USER_MSG"), at + slot::DEL_FLG), 0);
  EXPECT_EQ(run({"check", "T:\\USER_MSG"}), 0) << fake.out;
}

// Caller numbers run up to the highest a record holds, and then must be given.
TEST_F(ChangeTest, CallerNumbersRunToTheLastAndThenMustBeGiven) {
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER", "--name", "ANN LEE", "--number", "4294967294"}), 0) << fake.console;
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "BEN LEE"}), 0) << fake.console;
  EXPECT_NE(fake.out.find(", caller number 4294967295\n"), std::string::npos) << fake.out;
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "CAL LEE"}), 1);
  EXPECT_EQ(fake.console, "dram: not added: a record holds the highest caller number; give --number\n");
}

// The live twin that refuses an undelete may be the first record.
TEST_F(ChangeTest, UndeleteIsRefusedByALiveTwinInRecordOne) {
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE DOE", "--number", "17"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE ROE", "--number", "17", "--deleted"}), 0) << fake.console;
  std::string data = ctl("USER_MSG");
  std::string code = std::to_string(dram_fixture::crc16("JANE ROE"));
  EXPECT_EQ(run({"undelete", "T:\\USER_MSG", "--hash", code, "--number", "17"}), 1);
  EXPECT_EQ(fake.console, "dram: undelete T:\\USER_MSG: the record of hash code " + code +
                              " and caller 17 is live already in record 1; record 2 stays deleted\n");
  EXPECT_EQ(ctl("USER_MSG"), data);
}

// The tool's own writes (set; delete and undelete by hash code and number)
// are on the disk when it reports them, and in the engine's order there: at
// no instant of a power cut is a slot marked deleted over a live record.
TEST_F(ChangeTest, WhatSetDeleteAndUndeleteReportSurvivesAPowerCut) {
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE DOE", "--number", "17"}), 0);
  testing_support::MemEnv disk;
  disk.load({{"T:\\USER_MSG.CTL", ctl("USER_MSG")}, {"T:\\USER_MSG.IDX", idx("USER_MSG")}});
  const size_t at = slot_of(idx("USER_MSG"), 1);
  std::vector<testing_support::MemEnv::Image> cuts;
  disk.before_change = [&] {
    for (size_t kept = 0; kept <= disk.pending(); ++kept) cuts.push_back(disk.cut(kept));
  };
  // The disk after each command, and the flags and high-read of record 1.
  auto durable = [&](uint8_t deleted, uint16_t highest) {
    testing_support::MemEnv::Image image = disk.cut(0);
    const std::string& data = image["T:\\USER_MSG.CTL"];
    EXPECT_EQ(get8(data, msg::SIZE + msg::DELETED), deleted);
    EXPECT_EQ(get8(image["T:\\USER_MSG.IDX"], at + slot::DEL_FLG), deleted);
    EXPECT_EQ(get16(data, msg::SIZE + msg::HIGHEST_READ), highest);
  };
  std::string code = std::to_string(dram_fixture::crc16("JANE DOE"));
  ASSERT_EQ(run({"set", "T:\\USER_MSG", "--hash", code, "--number", "17", "--highest-read", "44"}), 0) << fake.console;
  durable(0, 44);
  ASSERT_EQ(run({"delete", "T:\\USER_MSG", "--hash", code, "--number", "17"}), 0) << fake.console;
  durable(1, 44);
  ASSERT_EQ(run({"undelete", "T:\\USER_MSG", "--hash", code, "--number", "17"}), 0) << fake.console;
  durable(0, 44);
  disk.before_change = nullptr;
  for (auto& image : cuts) {
    bool slot_deleted = get8(image["T:\\USER_MSG.IDX"], at + slot::DEL_FLG) != 0;
    EXPECT_FALSE(slot_deleted && get8(image["T:\\USER_MSG.CTL"], msg::SIZE + msg::DELETED) == 0)
        << "a slot marked deleted over a live record";
  }
}

}  // namespace
