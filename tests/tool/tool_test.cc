// The dram tool's command line, run in-process over the fake Env (output
// captured) on fixture databases, and the built program for its exit status
// and the split between standard output and standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tool/run_tool.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/support/child.h"
#include "version.h"

namespace {

using dram_fixture::Caller;
using dram_fixture::Database;
namespace user = dram_fixture::user;

// Drives the dram tool two ways and pins its exit statuses, its text and the bytes it leaves in
// files. The fixture's cases go through run, in this process, and find what the tool printed in
// fake.out and fake.console; write_users lays down a known pair that many of them then damage at
// chosen offsets. The ToolProgram cases start the built binary through run_program instead. In
// both, 0 is success, 1 a fault found or a record refused or not found, 2 a command line refused,
// and 3 a file, lock or output that failed.
class ToolTest : public dram_testing::DramTest {
 protected:
  int run(std::initializer_list<std::string> args) { return tool_testing::run_tool(fake, args); }
  // T:\USER with three callers, the second one deleted, each with a password.
  void write_users() {
    // The Database holds both files as byte strings, ctl for the data and idx for the index, and
    // nothing reaches the disk until write. That is why the passwords can be patched in below by
    // plain offset.
    Database d(user::SIZE);
    d.add_user({"JANE DOE", 17, 'T', 0, 0, "Dayton, OH"});
    // The fourth value marks the record deleted and the fifth, set for ANN, LEE, marks it banned.
    // The quotes, the comma in a name and the control byte are there for the CSV and escaping
    // checks, so changing these texts breaks the dump and JSON cases.
    d.add_user({"JOHN ROE", 18, 'N', 1, 0, "Tulsa, \"OK\""});
    d.add_user({"ANN, LEE", 19, 'N', 0, 1, "Salem\x01"});
    // Record 0 is the header, so record r starts at r * 176. The password field lies 113 bytes in
    // and is 21 wide: for record 1 that is offset 289. Without real passwords on file, the checks
    // that SECRET is not printed would prove nothing.
    for (uint16_t r = 1; r <= 3; ++r) dram_fixture::put_text(d.ctl, r * user::SIZE + 113, 21, "SECRET" + std::to_string(r));
    d.write(file("USER"));
  }
};

TEST_F(ToolTest, RefusesBadCommandLinesWithStatus2) {
  for (std::initializer_list<std::string> args : {
           // The first row spells out its type because a bare braced list gives the loop nothing
           // to deduce an element type from; the rows after it convert to that type.
           std::initializer_list<std::string>{},
           {"frobnicate", "T:\\USER"},
           {"check"},
           {"check", "T:\\USER", "extra"},
           {"check", "T:\\USER", "--csv"},
           {"read", "T:\\USER", "JANE DOE", "--number"},
           {"check", "T:\\FOO"},                   // no kind from the name
           {"check", "T:\\FOO", "--kind", "bar"},  // no such kind
           {"check", "T:\\"},                      // no base name
           {"check", "T:\\ABCDEFGHIJKLMNOP"},      // longer than the engine's 15
           {"create", "T:\\ABCDEFGHI", "--kind", "user"},  // longer than a DOS name's 8
       }) {
    // A refused command line must leave standard output empty, so that a script reading it gets no
    // half answer. The console is streamed into the failure message because the rows carry no
    // names of their own.
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(fake.console.rfind("dram: ", 0), 0u) << fake.console;
    EXPECT_EQ(fake.out, "");
  }
  // This matches the last row of the table, so a row added at the end needs a new expectation
  // here. Whole equality also requires that a run starts with an empty console, or the messages of
  // the earlier rows would still be in front.
  EXPECT_EQ(fake.console, "dram: the base name ABCDEFGHI of T:\\ABCDEFGHI has 9 characters: a database's name takes "
                          "at most 8, as DOS file names do\n");
  // The length must be judged before the files are made: a name of 9 characters cut to 8 would
  // otherwise leave a pair the caller did not ask for.
  EXPECT_FALSE(dos::file_exists("T:\\ABCDEFGHI.CTL"));
}

TEST_F(ToolTest, HelpGoesToStandardOutput) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(fake.out.find("sample-host"), std::string::npos);
  EXPECT_EQ(run({"add", "--help"}), 0);
  EXPECT_NE(fake.out.find("--screen-length"), std::string::npos);
  EXPECT_NE(fake.out.find("--highest-read"), std::string::npos);
  EXPECT_EQ(run({"--version"}), 0);
  // Two help texts were printed before this, so the equality holds only when a run's capture
  // starts empty.
  EXPECT_EQ(fake.out, "dram " VORAN_VERSION "\n");
  EXPECT_EQ(fake.console, "");
}

TEST_F(ToolTest, CreatesAPairOnceAndNamesItByDosOrHostPath) {
  EXPECT_EQ(run({"create", "T:\\USER"}), 0);
  EXPECT_EQ(fake.out, "created T:\\USER\n");
  // A new index is all zeros: 3024 bytes is 504 entries of 6 bytes, the header slot and the 503
  // table slots that check and stats report.
  EXPECT_EQ(testing_support::read_file(file("USER.IDX")), std::string(3024, '\0'));
  // The new data file is one zeroed header record, so its length is the record size: 176 for a
  // user database and 16 for the message area below.
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), std::string(176, '\0'));
  EXPECT_EQ(run({"create", file("USER")}), 3);  // the same pair by its host path
  EXPECT_NE(fake.console.find("exists already"), std::string::npos);
  // The name AREA gives no kind away, so --kind is required here, while USER and USER_MSG are
  // recognized by name.
  EXPECT_EQ(run({"create", file("AREA"), "--kind", "msg"}), 0);
  EXPECT_EQ(testing_support::read_file(file("AREA.CTL")), std::string(16, '\0'));
  // A final .CTL or .IDX is dropped; a new pair is named in capitals.
  EXPECT_EQ(run({"check", file("area.ctl"), "--kind=msg"}), 0);
  EXPECT_EQ(run({"create", "T:\\new_one.idx", "--kind", "msg"}), 0);
  EXPECT_TRUE(std::filesystem::exists(file("NEW_ONE.CTL")));
  EXPECT_EQ(run({"check", "t:\\user.idx"}), 0);
}

TEST_F(ToolTest, ReadsByNameOrByHashCodeAndNeverShowsThePassword) {
  write_users();
  EXPECT_EQ(run({"read", "T:\\USER", "jane doe"}), 0);
  std::string expected_home = "home          Dayton, OH\n";
  // The slot's number is left out of the expected text on purpose, since it depends on the hash
  // code of the name; the later checks pick up again at the name line.
  EXPECT_EQ(fake.out.rfind("record        1\nstatus        live\nslot          ", 0), 0u) << fake.out;
  EXPECT_NE(fake.out.find("name          JANE DOE\nnumber        17\nlevel         T\n"), std::string::npos);
  EXPECT_NE(fake.out.find(expected_home), std::string::npos);
  EXPECT_EQ(fake.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(fake.out.find("password"), std::string::npos);

  // A deleted record is still found and read with status 0; what tells it from a live one is the
  // status line, not the exit status.
  EXPECT_EQ(run({"read", "T:\\USER", "JOHN ROE"}), 0);
  EXPECT_NE(fake.out.find("status        deleted\n"), std::string::npos);

  std::string code = std::to_string(dram_fixture::crc16("JANE DOE"));
  EXPECT_EQ(run({"read", "T:\\USER", "--hash", code, "--number", "17", "--csv"}), 0);
  // The CSV heading is skipped up to its newline and the next 25 characters are compared. They end
  // after four empty columns, the first and last dates and times, which the fixture leaves blank.
  EXPECT_EQ(fake.out.substr(fake.out.find('\n') + 1, 25), "1,live,JANE DOE,17,T,,,,,");

  // The hash code alone is not enough: the caller number must agree as well. The code of JANE DOE
  // with 18 instead of 17 counts as not found, status 1.
  EXPECT_EQ(run({"read", "T:\\USER", "--hash", code, "--number", "18"}), 1);
  EXPECT_EQ(fake.console, "dram: read T:\\USER: the record of hash code " + code + " and caller 18 not found\n");
  EXPECT_EQ(run({"read", "T:\\USER", "NOBODY"}), 1);
  // A hash code has 16 bits, so 65535 is the highest and 65536 is refused as a bad command line.
  // The next two lines of statuses differ in kind: an unknown caller is 1, a directory that cannot
  // be reached is 3.
  EXPECT_EQ(run({"read", "T:\\USER", "--hash", "65536", "--number", "17"}), 2);
  EXPECT_EQ(run({"read", "T:\\NOWHERE\\USER", "JANE DOE"}), 3);
}

TEST_F(ToolTest, ReadsAnAreaRecordByNameAndNumber) {
  Database d(dram_fixture::msg::SIZE);
  d.add_msg({"JANE DOE", 17});
  d.write(file("USER_MSG"));
  // An area record stores no name, just the hash code of one, and is keyed by the caller number
  // too. A name without --number is therefore an incomplete command, status 2, while a wrong
  // number is a search that found nothing, status 1.
  EXPECT_EQ(run({"read", "T:\\USER_MSG", "JANE DOE"}), 2);  // the number is the key
  EXPECT_EQ(run({"read", "T:\\USER_MSG", "JANE DOE", "--number", "18"}), 1);
  EXPECT_EQ(run({"read", "T:\\USER_MSG", "JANE DOE", "--number", "17"}), 0);
  EXPECT_NE(fake.out.find("number       17\nprior_read   7\nhighest_read 9\n"), std::string::npos) << fake.out;
}

TEST_F(ToolTest, DumpsEveryRecordAsTextOrCsv) {
  write_users();
  EXPECT_EQ(run({"dump", "T:\\USER", "--csv"}), 0);
  std::string lines = fake.out;
  EXPECT_EQ(lines.substr(0, lines.find('\n')),
            "record,status,name,number,level,first_date,first_time,last_date,last_time,credit,charges,times_on,"
            "banned,expert,more,home,phone,calls,accum_time,protocol,screen_length,upload_k,upload_files,"
            "dnload_k,dnload_files,hash_code");
  EXPECT_NE(lines.find("\n2,deleted,JOHN ROE,18,N,"), std::string::npos);
  EXPECT_NE(lines.find(",\"Tulsa, \"\"OK\"\"\","), std::string::npos);  // quoted, quotes doubled
  // Counting columns after the level N: four empty dates and times, then credit, charges and
  // times_on at 0, banned at 1, expert and more at 0, then the home. The control byte comes out as
  // the four characters \x01, so it cannot upset a terminal or a line-based reader.
  EXPECT_NE(lines.find("\n3,live,\"ANN, LEE\",19,N,,,,,0,0,0,1,0,0,Salem\\x01,"), std::string::npos);
  EXPECT_EQ(lines.find("SECRET"), std::string::npos);
  // One heading and three records make four newlines; a control byte or a quoted field that let a
  // raw line break through would raise the count.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);

  EXPECT_EQ(run({"dump", "T:\\USER"}), 0);
  // Unlike read, dump prints no slot line: name follows status directly. A blank line parts the
  // records.
  EXPECT_EQ(fake.out.rfind("record        1\nstatus        live\nname          JANE DOE\n", 0), 0u);
  EXPECT_NE(fake.out.find("\n\nrecord        3\nstatus        live\nname          ANN, LEE\n"), std::string::npos);
  EXPECT_EQ(fake.out.find("SECRET"), std::string::npos);
}

TEST_F(ToolTest, CheckListsFaultsAndExitsWith1) {
  write_users();
  EXPECT_EQ(run({"check", "T:\\USER"}), 0);
  EXPECT_EQ(fake.out, "checked T:\\USER: 3 records, 503 table slots, 0 faults\n");
  std::string ctl = testing_support::read_file(file("USER.CTL"));
  // The first byte of a data record is its deleted flag, so offset 352 is the flag of record 2.
  // The index still marks the slot deleted, and that disagreement is what check reports as
  // slot-flags.
  ctl[2 * user::SIZE] = 0;  // JOHN ROE live under his deleted slot: an add taking it over
  ctl += "xx";              // a piece of an appended record
  testing_support::write_file(file("USER.CTL"), ctl);
  std::string idx = testing_support::read_file(file("USER.IDX"));
  idx[4] = 1;  // the header slot's record number: damage
  testing_support::write_file(file("USER.IDX"), idx);
  EXPECT_EQ(run({"check", file("USER")}), 1);
  // The length is the header and three records, 4 * 176 = 704, plus the 2 bytes appended above. No
  // slot reaches a record 4, so the tail counts as a leftover and not as damage.
  EXPECT_NE(fake.out.find("leftover data-length: the data file is 706 bytes, not a whole number of 176-byte "
                          "records, left by an interrupted add\n"),
            std::string::npos)
      << fake.out;
  EXPECT_NE(fake.out.find("\nleftover slot-flags: slot "), std::string::npos);
  EXPECT_NE(fake.out.find("\nfault header-slot: "), std::string::npos);
  // Leftovers are counted apart from faults, and the offer of --repair belongs to them. The header
  // slot changed above is the one real fault.
  EXPECT_NE(fake.out.find(": 3 records, 503 table slots, 1 fault, 2 leftovers of interrupted operations (dram "
                          "check --repair mends them)\n"),
            std::string::npos);
  // What check finds is its result and goes to standard output; the console stays for a run that
  // could not do its work.
  EXPECT_EQ(fake.console, "");
  // These two look alike but fail at different steps: NOWHERE names no kind, so the command line
  // is refused with 2, while USER_MSG does name one and its files are then not there, status 3.
  EXPECT_EQ(run({"check", "T:\\NOWHERE"}), 2);
  EXPECT_EQ(run({"check", "T:\\USER_MSG"}), 3);
}

TEST_F(ToolTest, RepairMendsLeftoversOnlyWhereThereIsNoDamage) {
  write_users();
  std::string ctl = testing_support::read_file(file("USER.CTL"));
  ctl[2 * user::SIZE] = 0;
  ctl += "xx";
  testing_support::write_file(file("USER.CTL"), ctl);
  std::string idx = testing_support::read_file(file("USER.IDX"));
  idx[4] = 1;
  testing_support::write_file(file("USER.IDX"), idx);
  // One fault is enough to hold back the mending of both leftovers: with a damaged index, what the
  // slots say about the data file cannot be relied on for deciding what to cut or flag.
  EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 1);
  EXPECT_NE(fake.out.find("repaired nothing in T:\\USER: 1 fault, 2 leftovers"), std::string::npos) << fake.out;
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);

  // Setting the header slot right again leaves just the two leftovers, the stale deleted flag and
  // the stray 2 bytes, which the repair below is expected to mend.
  idx[4] = 0;
  testing_support::write_file(file("USER.IDX"), idx);
  {
    // Under the engine's locks: another holder of the data-file lock keeps it out.
    dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
    // The region is the header record, bytes 0 to 175. A repair that did not take the same lock
    // would go ahead here and change the data file, which the byte comparison below would catch.
    ASSERT_EQ(dos::lock(other, 0, user::SIZE), 0);
    EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 3);
    EXPECT_NE(fake.console.find("is busy"), std::string::npos) << fake.console;
    EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);
    // The handle has to be closed before the next repair, since its lock would make that run busy
    // as well.
    dos::close(other);
  }
  fake.out.clear();
  EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 0) << fake.out;
  EXPECT_NE(fake.out.find("mended: the piece of record 4 at the end of the data file (2 bytes) cut off; its bytes "
                          "are kept in USER.SAV\n"),
            std::string::npos)
      << fake.out;
  EXPECT_NE(fake.out.find("mended: slot "), std::string::npos);
  EXPECT_NE(fake.out.find("repaired T:\\USER: 2 mends, 0 faults left\n"), std::string::npos);
  fake.out.clear();
  EXPECT_EQ(run({"check", "T:\\USER"}), 0);
  EXPECT_EQ(run({"read", "T:\\USER", "JOHN ROE"}), 0);  // live, as its record said
}

// Where the system will not rename over an index another process holds
// open, rebuild and recover say the index is in use and leave it as it was.
TEST_F(ToolTest, RebuildAndRecoverSayTheIndexIsInUseWhenTheSwapIsRefused) {
  write_users();
  const std::string damaged(100, '\x01');
  struct Case { const char* command; std::string index; };
  // rebuild gets the sound index and recover a damaged one, because recover has nothing to do when
  // the index is whole and would not get as far as the rename.
  for (const Case& c : {Case{"rebuild", testing_support::read_file(file("USER.IDX"))}, Case{"recover", damaged}}) {
    testing_support::write_file(file("USER.IDX"), c.index);
    fake.fail(testing_support::FakeEnv::Call::Rename, 1, dos::ERR_ACCES, -1);
    EXPECT_EQ(run({c.command, "T:\\USER"}), 3) << c.command;
    fake.fail(testing_support::FakeEnv::Call::Rename, 0);
    EXPECT_NE(fake.console.find("T:\\USER: the index is in use: another process holds it open"), std::string::npos)
        << fake.console;
    // The bytes must equal what was there before the run, even for the damaged index: a refused
    // swap may not leave a half-made replacement behind.
    EXPECT_EQ(testing_support::read_file(file("USER.IDX")), c.index) << c.command;
  }
}

// A data file cut short (a copy that stopped, a disk fault): its last
// record, which a slot reaches, is damage, not what an interrupted add left.
// The repair changes nothing and says what can mend it; recover leaves the
// piece in place and keeps it in USER.SAV; only once no slot reaches it does
// a repair cut it off, keeping it again. Every step names the caller.
TEST_F(ToolTest, ACutShortRecordIsNamedAndKeptBeforeAnyMendTakesItOut) {
  write_users();
  std::string ctl = testing_support::read_file(file("USER.CTL"));
  ctl.resize(ctl.size() - 50);  // record 3, ANN, LEE: 126 of her 176 bytes left
  testing_support::write_file(file("USER.CTL"), ctl);
  // The data file is now 704 - 50 = 654 bytes and record 3 starts at 528, so the piece is 126
  // bytes. Its bytes and the index are saved here to compare with after each step.
  const std::string piece = ctl.substr(3 * user::SIZE), index = testing_support::read_file(file("USER.IDX"));
  std::string hex;
  // Two digits per byte, high half first, so the 126 bytes become 252 digits, the form the side
  // file uses.
  for (unsigned char c : piece) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];

  EXPECT_EQ(run({"check", "T:\\USER"}), 1);
  EXPECT_NE(fake.out.find("fault data-length: the data file is 654 bytes, not a whole number of 176-byte records: "
                          "record 3 (\"ANN, LEE\"), which slot "),
            std::string::npos)
      << fake.out;
  EXPECT_NE(fake.out.find(" reaches, holds 126 of its 176 bytes\n"), std::string::npos);
  EXPECT_EQ(fake.out.find("leftover"), std::string::npos) << fake.out;

  EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 1);
  EXPECT_NE(fake.out.find("repaired nothing in T:\\USER: 3 faults; a repair mends leftovers only, never damage: "
                          "restore the pair from a backup, or make a new index from the data file with dram recover"),
            std::string::npos)
      << fake.out;
  // The hint that --repair mends must not appear, as it would send the sysop round in a circle:
  // the repair has just declined.
  EXPECT_EQ(fake.out.find("--repair mends"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);
  EXPECT_EQ(testing_support::read_file(file("USER.IDX")), index);

  const char* zone = std::getenv("TZ");
  // The value is copied into a string before the zone changes, because the pointer from getenv may
  // no longer be good once the environment is altered. An unset TZ is carried as an empty string.
  const std::string kept_zone = zone != nullptr ? zone : "";
  testing_support::set_time_zone("UTC0");
  fake.set_time(1767323045);  // 2026-01-02 03:04:05: each field written out whole
  EXPECT_EQ(run({"recover", "T:\\USER"}), 0) << fake.console;
  testing_support::set_time_zone(kept_zone);
  EXPECT_NE(fake.out.find("found: record 3 (\"ANN, LEE\") is cut short, 126 of its 176 bytes: it has no place in "
                          "the new index and stays at the end of the data file; its bytes are kept in USER.SAV\n"),
            std::string::npos)
      << fake.out;
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);
  std::string kept = testing_support::read_file(file("USER.SAV"));
  // The offset is 3 * 176 = 528. Clock and zone are fixed above so that the time can be compared
  // as text along with the rest of the line.
  EXPECT_EQ(kept.rfind("{\"file\":\"USER.CTL\",\"record\":3,\"offset\":528,\"length\":126,\"record_size\":176,"
                       "\"key\":\"ANN, LEE\",\"time\":\"2026-01-02 03:04:05\",\"by\":\"recover\",",
                       0),
            0u)
      << kept;
  EXPECT_NE(kept.find("\"by\":\"recover\""), std::string::npos);
  EXPECT_NE(kept.find(",\"hex\":\"" + hex + "\"}\n"), std::string::npos) << kept;
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1);

  // The data file is the same as when the repair declined. What changed is the index: recover left
  // record 3 out of it, so no slot reaches the piece and it now counts as a leftover that may be
  // cut off.
  EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 0) << fake.out << fake.console;
  EXPECT_NE(fake.out.find("mended: the piece of record 3 (\"ANN, LEE\") at the end of the data file (126 bytes) cut "
                          "off; its bytes are kept in USER.SAV\n"),
            std::string::npos)
      << fake.out;
  // What remains is the header and records 1 and 2, 528 bytes, a whole number of records again.
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl.substr(0, 3 * user::SIZE));
  kept = testing_support::read_file(file("USER.SAV"));
  // The side file is added to, not replaced: one line from recover and one from the repair, both
  // holding the same 126 bytes.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2);
  EXPECT_NE(kept.find("\"by\":\"check --repair\",\"why\":\"cut off the end of the data file\",\"hex\":\"" + hex +
                      "\"}\n"),
            std::string::npos)
      << kept;
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
}

// What a repair would take out, or recover cannot place, goes to the side
// file first: where that cannot be written, the pair stays as it was.
// A record an add wrote without its slot is kept, marked deleted, and named
// by its caller, so that the sysop knows whom to undelete.
TEST_F(ToolTest, RepairNamesTheCallerOfARecordLeftWithoutASlot) {
  write_users();
  // A full 176-byte record is appended while the index is left alone, so its count still says 3
  // and no slot leads to record 4. Being whole, it is given a slot and not cut off.
  std::string ctl = testing_support::read_file(file("USER.CTL")) + dram_fixture::user_record({"GREG GRANT", 20});
  testing_support::write_file(file("USER.CTL"), ctl);
  EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 0) << fake.out;
  EXPECT_NE(fake.out.find("mended: record 4 (\"GREG GRANT\"), left by an interrupted add, marked deleted and given "
                          "slot "),
            std::string::npos)
      << fake.out;
  EXPECT_EQ(run({"undelete", "T:\\USER", "GREG GRANT"}), 0) << fake.console;
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
}

TEST_F(ToolTest, AMendThatCannotKeepWhatItLeavesOutChangesNothing) {
  write_users();
  const std::string whole = testing_support::read_file(file("USER.CTL")), idx = testing_support::read_file(file("USER.IDX"));
  std::string ctl = whole + "xx";  // a piece no slot reaches
  testing_support::write_file(file("USER.CTL"), ctl);
  using Call = testing_support::FakeEnv::Call;
  // The first write, sync and close of the run are made to fail in turn. A sync or close can
  // report a full disk after the write itself seemed to work, so the data file may be cut only
  // once the three have succeeded.
  for (auto call : {Call::Write, Call::Sync, Call::Close}) {  // the side file's
    fake.fail(call, 1, dos::ERR_NOSPC);
    EXPECT_EQ(run({"check", "T:\\USER", "--repair"}), 3);
    fake.fail(call, 0);
    EXPECT_NE(fake.console.find("repair of T:\\USER stopped: a read or write of the files failed: No space left on "
                                "device; the pair holds leftovers at worst"),
              std::string::npos)
        << fake.console;
    EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);
  }
  ctl = whole.substr(0, whole.size() - 50);  // the last record, which a slot reaches, cut short
  testing_support::write_file(file("USER.CTL"), ctl);
  fake.fail(testing_support::FakeEnv::Call::Write, 1, dos::ERR_NOSPC);
  EXPECT_EQ(run({"recover", "T:\\USER"}), 3);
  fake.fail(testing_support::FakeEnv::Call::Write, 0);
  // The index must survive too: had recover swapped in a new one without record 3 before its bytes
  // were kept, the last pointer to the piece would be gone.
  EXPECT_EQ(testing_support::read_file(file("USER.IDX")), idx);
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")), ctl);
}

// An index or a backup that is there but does not open (a network file
// system's moment) is not a lost one: recover changes nothing, exit 3, and
// says which file, why, and what the sysop can do.
TEST_F(ToolTest, RecoverRefusesAnIndexOrBackupThatIsThereButDoesNotOpen) {
  write_users();
  // rebuild leaves the former index behind as USER.BAK, which the second row needs.
  ASSERT_EQ(run({"rebuild", "T:\\USER"}), 0);
  const std::string idx = testing_support::read_file(file("USER.IDX"));
  struct Case { const char* extension; const char* what; int nth_open; };
  // The numbers follow the order in which recover opens its files: the second open reaches the
  // index and the third, with the index removed, the backup. A change to that order means new
  // numbers here.
  for (const Case& c : {Case{".IDX", "the index", 2}, Case{".BAK", "the backup index", 3}}) {
    SCOPED_TRACE(c.what);
    if (std::string(c.extension) == ".BAK") std::filesystem::remove(file("USER.IDX"));
    fake.fail(testing_support::FakeEnv::Call::Open, c.nth_open, dos::ERR_IO);
    EXPECT_EQ(run({"recover", "T:\\USER"}), 3);
    fake.fail(testing_support::FakeEnv::Call::Open, 0);
    EXPECT_EQ(fake.console, std::string("dram: recover of T:\\USER changed nothing: ") + c.what + " T:\\USER" +
                                c.extension + " (" + file(std::string("USER") + c.extension) +
                                ") is there but cannot be opened: I/O error; try again, or move that file aside "
                                "and run dram recover again to build the index from what is left\n");
    EXPECT_NE(fake.out.find(std::string("found: ") + c.what + " is there but cannot be opened: I/O error: nothing "
                            "changed\n"),
              std::string::npos)
        << fake.out;
  }
  // The index was removed for the second row, and the refusal must not have made one. The run
  // after it, with opens working again, does.
  EXPECT_FALSE(std::filesystem::exists(file("USER.IDX")));
  EXPECT_EQ(run({"recover", "T:\\USER"}), 0);
  EXPECT_EQ(testing_support::read_file(file("USER.IDX")), idx);
}

TEST_F(ToolTest, RecoverMakesAnIndexFromTheBackupOrTheDataFile) {
  write_users();
  ASSERT_EQ(run({"rebuild", "T:\\USER"}), 0);
  std::string backup = testing_support::read_file(file("USER.BAK"));
  std::filesystem::remove(file("USER.IDX"));
  fake.out.clear();
  EXPECT_EQ(run({"recover", "T:\\USER"}), 0);
  EXPECT_NE(fake.out.find("found: the index is missing\nfound: the backup index matches the data "
                          "file\ndone: the backup index copied into place\n"),
            std::string::npos)
      << fake.out;
  EXPECT_EQ(testing_support::read_file(file("USER.IDX")), backup);

  // A backup older than the data file (a caller added since) lacks a slot,
  // a leftover only, yet it does not match: the new index comes from the
  // data file, and the new caller is found.
  ASSERT_EQ(run({"add", "T:\\USER", "--name", "LATE COMER", "--number", "20"}), 0);
  std::filesystem::remove(file("USER.IDX"));
  fake.out.clear();
  EXPECT_EQ(run({"recover", "T:\\USER"}), 0);
  EXPECT_NE(fake.out.find("found: the backup index does not match the data file\n"), std::string::npos) << fake.out;
  EXPECT_EQ(run({"read", "T:\\USER", "LATE COMER"}), 0);
  // The pair goes back to the three callers, so the record count expected below is 3 and not 4.
  write_users();

  testing_support::write_file(file("USER.IDX"), std::string(100, '\x01'));  // damaged
  testing_support::write_file(file("USER.BAK"), "stale");
  fake.out.clear();
  EXPECT_EQ(run({"recover", "T:\\USER"}), 0);
  EXPECT_NE(fake.out.find("done: a new index of 503 table slots built from the 3 records of the data file\n"),
            std::string::npos)
      << fake.out;
  EXPECT_NE(fake.out.find("recovered T:\\USER: 0 faults\n"), std::string::npos);
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE"}), 0);
  fake.out.clear();
  EXPECT_EQ(run({"read", "T:\\USER", "JOHN ROE"}), 0);
  EXPECT_NE(fake.out.find("deleted"), std::string::npos);  // deleted stays deleted
  fake.out.clear();
  EXPECT_EQ(run({"recover", "T:\\USER"}), 0);
  EXPECT_NE(fake.out.find("found: the index is whole\nrecovered T:\\USER: nothing to do, 0 faults\n"),
            std::string::npos)
      << fake.out;

  // An area's records hold no name: their stored hash codes place them.
  Database area(dram_fixture::msg::SIZE);
  area.add_msg({"ALICE", 7});
  area.add_msg({"BOB", 8, 'T', 1});
  area.write(file("USER_MSG"));
  std::filesystem::remove(file("USER_MSG.IDX"));
  EXPECT_EQ(run({"recover", "T:\\USER_MSG"}), 0);
  // The result must match the fixture's index byte for byte, the deleted flag of BOB included,
  // though the new index had just the data file to draw on.
  EXPECT_EQ(testing_support::read_file(file("USER_MSG.IDX")), area.idx);

  // What the data file itself holds wrong, a new index keeps: said, exit 1.
  Database twins(user::SIZE);
  twins.add_user({"ALICE", 7});
  // A user database is keyed by name alone, so the different numbers 7 and 8 do not keep these two
  // apart.
  twins.add_user({"ALICE", 8});
  twins.write(file("TWINS"));
  std::filesystem::remove(file("TWINS.IDX"));
  fake.out.clear();
  EXPECT_EQ(run({"recover", "T:\\TWINS", "--kind", "user"}), 1);
  EXPECT_NE(fake.out.find("fault duplicate: "), std::string::npos) << fake.out;

  // Another process at work: refused at once.
  dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(other, 0, user::SIZE), 0);
  // With a whole index recover would have nothing to do, so it is removed here to give the run
  // work that the lock must stop.
  std::filesystem::remove(file("USER.IDX"));
  EXPECT_EQ(run({"recover", "T:\\USER"}), 3);
  EXPECT_NE(fake.console.find("is in use (another process holds its lock): recover refuses to run"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file("USER.IDX")));
  dos::close(other);
}

TEST_F(ToolTest, StatsReportsOneValuePerLine) {
  write_users();
  EXPECT_EQ(run({"stats", "T:\\USER"}), 0);
  // The deleted record still fills a slot: load is 3 / 503 = 0.006, and the histogram counts 3
  // records found on the first probe. Live 2, deleted 1, re-used 0 and empty 500 add up to the 503
  // slots.
  for (const char* line : {"table_size          503\n", "records             3\n", "expands_above       377\n",
                           "load                0.006\n", "live                2\n", "deleted             1\n",
                           "re_used             0\n", "empty               500\n", "probe_max           1\n",
                           "probe_histogram     1:3 2:0 3:0 4:0 5-8:0 9-16:0 17+:0\n", "rebuild_helps       no\n",
                           "faults              0\n"}) {
    EXPECT_NE(fake.out.find(line), std::string::npos) << line << fake.out;
  }
}

TEST_F(ToolTest, JsonOutputKeepsItsDocumentedNames) {
  write_users();
  ASSERT_EQ(run({"read", "T:\\USER", "ANN, LEE", "--json"}), 0);
  nlohmann::json read = nlohmann::json::parse(fake.out);
  EXPECT_EQ(read["record"], 3);
  EXPECT_EQ(read["status"], "live");
  EXPECT_EQ(read["fields"]["name"], "ANN, LEE");
  EXPECT_EQ(read["fields"]["number"], 19);
  // The value still holds a backslash, x, 0 and 1 after JSON parsing: the tool applies its own
  // escape first, the same one as in the CSV output.
  EXPECT_EQ(read["fields"]["home"], "Salem\\x01");
  EXPECT_FALSE(read["fields"].contains("password"));

  ASSERT_EQ(run({"stats", "T:\\USER", "--json"}), 0);
  nlohmann::json stats = nlohmann::json::parse(fake.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  // The whole set of names is compared, so adding, dropping or renaming one fails here and reminds
  // the maintainer that scripts read them.
  EXPECT_EQ(keys, (std::vector<std::string>{"deleted", "empty", "expands_above", "faults", "index_bytes", "live",
                                            "load", "probe_histogram", "probe_max", "probe_mean", "re_used",
                                            "rebuild_helps", "rebuilt_probe_max", "rebuilt_probe_mean",
                                            "record_count", "records", "table_size"}));
  EXPECT_EQ(stats["live"], 2);
  EXPECT_EQ(stats["rebuild_helps"], false);
  EXPECT_EQ(stats["probe_histogram"]["1"], 3);

  std::string idx = testing_support::read_file(file("USER.IDX"));
  // Byte 2 is the low byte of the 16-bit record count, which goes from 3 to 9. An interrupted add
  // leaves records ahead of the count, not the other way round, so this is classed as damage.
  idx[2] = 9;  // the record count
  testing_support::write_file(file("USER.IDX"), idx);
  EXPECT_EQ(run({"check", "T:\\USER", "--json"}), 1);
  nlohmann::json check = nlohmann::json::parse(fake.out);
  EXPECT_EQ(check["database"], "T:\\USER");
  EXPECT_EQ(check["sound"], false);
  EXPECT_EQ(check["records"], 3);
  // ASSERT ends the test here when the list has another size; the lines below would otherwise
  // index into an empty array.
  ASSERT_EQ(check["faults"].size(), 1u);
  EXPECT_EQ(check["faults"][0]["kind"], "record-count");
  EXPECT_EQ(check["faults"][0]["left_by"], "damage");  // a count ahead of the records
  EXPECT_EQ(std::count(fake.out.begin(), fake.out.end(), '\n'), 1);
}

TEST_F(ToolTest, AddRefusesFieldsThatDoNotFit) {
  // Both pairs exist beforehand, so a status of 2 must come from the fields themselves and not
  // from missing files.
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  for (std::initializer_list<std::string> args : {
           std::initializer_list<std::string>{"add", "T:\\USER", "--number", "5"},  // no name
           {"add", "T:\\USER", "--name", std::string(31, 'N')},
           {"add", "T:\\USER", "--name", "A B", "--level", "TN"},
           {"add", "T:\\USER", "--name", "A B", "--calls", "65536"},
           {"add", "T:\\USER", "--name", "A B", "--number", "-1"},
           {"add", "T:\\USER", "--name", "A B", "--prior-read", "1"},  // an area field
           {"add", "T:\\USER_MSG", "--name", "A B"},                    // no number
           {"add", "T:\\USER_MSG", "--name", "A B", "--number", "1", "--home", "x"},
           {"delete", "T:\\USER_MSG", "A B"},
       }) {
    EXPECT_EQ(run(args), 2) << fake.console;
  }
  // Still the header record alone: a row that was refused only after its record had been written
  // would show up as 352 bytes or more.
  EXPECT_EQ(testing_support::read_file(file("USER.CTL")).size(), 176u);
}

TEST_F(ToolTest, AddsReadsDeletesUndeletesAndRebuilds) {
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "abc", "--number", "17", "--level", "T", "--home", "Boise, ID",
                 "--password", "HUSH", "--calls", "65535"}),
            0)
      << fake.console;
  // The slot follows from the hash code 14740 that read prints below: 14740 mod 503 is 153, and as
  // slot 0 is the header, the table starts at 1 and the name lands in 154.
  EXPECT_EQ(fake.out, "added \"ABC\" as record 1 in slot 154, caller number 17\n");  // in capitals, as the host
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "ABC"}), 1);  // a live record has the name
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "Banned One", "--banned", "1", "--no-reuse"}), 0);
  EXPECT_EQ(run({"read", "T:\\USER", "Abc"}), 0);
  EXPECT_NE(fake.out.find("name          ABC\nnumber        17\nlevel         T\n"), std::string::npos);
  EXPECT_NE(fake.out.find("home          Boise, ID\n"), std::string::npos);
  EXPECT_NE(fake.out.find("calls         65535\n"), std::string::npos);
  EXPECT_NE(fake.out.find("hash_code     14740\n"), std::string::npos);
  EXPECT_EQ(fake.out.find("HUSH"), std::string::npos);

  EXPECT_EQ(run({"delete", "T:\\USER", "abc"}), 0);
  EXPECT_EQ(fake.out, "deleted record 1 \"abc\"\n");
  EXPECT_EQ(run({"read", "T:\\USER", "abc"}), 0);
  EXPECT_NE(fake.out.find("status        deleted\n"), std::string::npos);
  // The caller is on file and live but was added with --banned, and delete answers 1, the same
  // status as for the unknown name on the next line.
  EXPECT_EQ(run({"delete", "T:\\USER", "banned one"}), 1);
  EXPECT_EQ(run({"delete", "T:\\USER", "nobody"}), 1);
  EXPECT_EQ(run({"undelete", "T:\\USER", "abc"}), 0);
  EXPECT_EQ(run({"read", "T:\\USER", "abc"}), 0);
  EXPECT_NE(fake.out.find("status        live\n"), std::string::npos);
  EXPECT_EQ(run({"rebuild", "T:\\USER"}), 0);
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;

  // Added deleted: record and slot both say so, and the pair checks clean.
  EXPECT_EQ(run({"add", "T:\\USER", "--name", "Gone Already", "--deleted"}), 0) << fake.console;
  EXPECT_EQ(run({"read", "T:\\USER", "gone already"}), 0);
  EXPECT_NE(fake.out.find("status        deleted\n"), std::string::npos) << fake.out;
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
  EXPECT_EQ(run({"undelete", "T:\\USER", "gone already"}), 0);

  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  EXPECT_EQ(run({"add", "T:\\USER_MSG", "--name", "abc", "--number", "17", "--highest-read", "42"}), 0);
  // The name is folded to capitals before hashing, so abc and ABC with the number 17 are the same
  // key.
  EXPECT_EQ(run({"add", "T:\\USER_MSG", "--name", "ABC", "--number", "17"}), 1);
  EXPECT_EQ(run({"read", "T:\\USER_MSG", "abc", "--number", "17"}), 0);
  EXPECT_NE(fake.out.find("highest_read 42\n"), std::string::npos);
}

// A refused add says which of its causes refused it; the record numbers
// end at 65,535, which is still given.
TEST_F(ToolTest, RefusedAddSaysWhy) {
  struct Case { const char* what; size_t records; uint16_t count; int code; std::string said; };
  // records counts the header too: 65535 of them are the header and 65534 records, so one number
  // is left, and 65536 leave none. The last row has the header alone, against a count of 58142.
  const Case cases[] = {
      {"a live record with the key", 2, 1, 1,
       "dram: not added: caller 5 (\"ABC\") belongs to a live record already\n"},
      {"the last record number given", 65535, 65534, 0, "added caller 5 (\"ABC\") as record 65535 in slot 154\n"},
      {"no record number left", 65536, 65535, 1,
       "dram: not added: T:\\USER_MSG.CTL holds 65,535 records, the most a database can number\n"},
      {"a count the data file cannot hold", 1, 58142, 1,
       "dram: not added: T:\\USER_MSG.IDX counts 58142 records, its data file holds 0: a damaged pair (dram check "
       "names it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database d(dram_fixture::msg::SIZE);
    d.ctl.resize(dram_fixture::msg::SIZE * c.records, '\0');
    if (c.records == 2) {
      // Record 1 starts at offset 16 in an area. The replacement has the same length, so the file
      // keeps its size and the records after it would keep their places.
      d.ctl.replace(16, 16, dram_fixture::msg_record({"ABC", 5}));
      // The slot has to be the home slot of the hash code, where the search for ABC begins; put
      // elsewhere, the live record would not be met and the add would not be refused for it.
      d.set_slot(Database::home(dram_fixture::crc16("ABC"), 503), 0, 0, dram_fixture::crc16("ABC"), 1);
    }
    // The count is written by hand because resizing the data file does not touch the index, and
    // the rows depend on the two agreeing or, in the last one, disagreeing.
    dram_fixture::put16(d.idx, 2, c.count);
    d.write(file("USER_MSG"));
    EXPECT_EQ(run({"add", "T:\\USER_MSG", "--name", "abc", "--number", "5"}), c.code) << fake.console;
    if (c.code == 0) {
      EXPECT_EQ(fake.out, c.said);
      // An accepted add changes both files, so the comparisons below are for refusals, which must
      // leave the pair byte for byte as it was.
      continue;
    }
    EXPECT_EQ(fake.console, c.said);
    EXPECT_EQ(testing_support::read_file(file("USER_MSG.CTL")), d.ctl);
    EXPECT_EQ(testing_support::read_file(file("USER_MSG.IDX")), d.idx);
  }
}

// The built program: statuses and the two output streams as a script sees them.
struct Outcome {
  // The tool's own statuses run from 0 to 3, so -1 cannot be mistaken for one of them.
  int code = -1;
  std::string out, err;
};

Outcome run_program(const std::vector<std::string>& args) {
  testing_support::Launch how;
  how.capture_err = true;
  testing_support::Child tool = testing_support::Child::program(DRAM_BIN, args, how);
  Outcome r;
  r.out = tool.read_all();
  r.err = tool.read_err();
  // The status is collected last: a child still blocked on writing its output could not end, and
  // waiting for it first would hang the test.
  r.code = tool.wait();
  return r;
}

TEST(ToolProgram, ExitStatusesAndStreams) {
  testing_support::TempDir dir;
  std::string base = dir.file("USER");
  Outcome created = run_program({"create", base});
  EXPECT_EQ(created.code, 0);
  EXPECT_EQ(created.out, "created " + base + "\n");
  Outcome sound = run_program({"check", base});
  EXPECT_EQ(sound.code, 0);
  EXPECT_EQ(sound.err, "");
  std::string idx = testing_support::read_file(base + ".IDX");
  // The low byte of the record count says 1 while the data file holds the header alone, the
  // smallest damage that check must report with status 1.
  idx[2] = 1;  // a record count without a record
  testing_support::write_file(base + ".IDX", idx);
  Outcome damaged = run_program({"check", base});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.out, "fault record-count: the header counts 1 records, the data file holds 0\n"
                         "checked " + base + ": 0 records, 503 table slots, 1 fault\n");
  Outcome bad = run_program({"frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "dram: unknown command frobnicate (dram --help lists them)\n");
}

#if defined(__linux__)
// Standard output that cannot be written (a full disk, /dev/full): the tool
// says so on standard error and does not exit 0.
TEST(ToolProgram, OutputThatCannotBeWrittenIsAFailure) {
  testing_support::TempDir dir;
  std::string base = dir.file("USER");
  ASSERT_EQ(run_program({"create", base}).code, 0);
  ASSERT_EQ(run_program({"add", base, "--name", "JANE DOE"}).code, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"dump", base}, {"read", base, "JANE DOE"},
                                        {"--version"}, {"check", base}}) {
    SCOPED_TRACE(args[0]);
    testing_support::Launch how;
    how.out_file = "/dev/full";
    how.capture_err = true;
    testing_support::Child tool = testing_support::Child::program(DRAM_BIN, args, how);
    std::string text = tool.read_err();
    // The commands themselves succeed and would exit 0 with a working output. A write error may
    // surface only when buffered text is flushed, so the tool has to look at its output once more
    // before it chooses the status.
    EXPECT_EQ(tool.wait(), 3);
    EXPECT_EQ(text, "dram: cannot write to standard output: No space left on device\n");
  }
}
#endif

// Another process (this one) holds the data file's lock: with --no-wait the
// tool gives up at once, says why on standard error, and writes nothing.
TEST(ToolProgram, NoWaitGivesUpOnALockAnotherProcessHolds) {
  testing_support::TempDir dir;
  std::string base = dir.file("USER");
  ASSERT_EQ(run_program({"create", base}).code, 0);
  ASSERT_EQ(run_program({"add", base, "--name", "JANE DOE"}).code, 0);
  std::string ctl = testing_support::read_file(base + ".CTL"), idx = testing_support::read_file(base + ".IDX");
  testing_support::FakeEnv fake;
  // Drive T: is mapped to the temporary directory in this process, so the handle opened below and
  // the host path given to the child lead to the same file.
  fake.set_var("DOS_DRIVE_T", dir.path());
  // DENYNONE lets other processes open the file as well. With a stricter mode the child would fail
  // at its open, and the lock would not be what is tested.
  dos::Handle h = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE | dos::OPEN_DENYNONE);
  // DOS keeps handles 0 to 4 for the standard devices, so a file opened here gets 5 or higher; a
  // lower value means the open failed.
  ASSERT_GE(h, 5);
  ASSERT_EQ(dos::lock(h, 0, 176), 0);
  Outcome set = run_program({"set", base, "JANE DOE", "--level", "N", "--no-wait"});
  EXPECT_EQ(set.code, 3);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "dram: set " + base + ": USER.CTL is locked by another process (did not wait)\n");
  ASSERT_EQ(dos::close(h), 0);
  EXPECT_EQ(testing_support::read_file(base + ".CTL"), ctl);
  EXPECT_EQ(testing_support::read_file(base + ".IDX"), idx);
  // The same command succeeds once the handle is closed, which shows that the lock was what
  // stopped it before.
  EXPECT_EQ(run_program({"set", base, "JANE DOE", "--level", "N", "--no-wait"}).code, 0);
}

}  // namespace
