// export and import: the round trip on pairs the engine wrote (and on an
// area written by the independent fixture writer), and bad files refused
// line by line with nothing written; backup, the pair copied whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/tool/run_tool.h"

namespace {

using dram_fixture::Database;
namespace msg = dram_fixture::msg;
namespace user = dram_fixture::user;

class TransferTest : public dram_testing::DramTest {
 protected:
  int run(std::initializer_list<std::string> args) { return tool_testing::run_tool(fake, args); }
  std::string pair_bytes(const std::string& base) const {
    return testing_support::read_file(file(base + ".CTL")) + testing_support::read_file(file(base + ".IDX"));
  }
  // T:\USER through the engine: odd texts, a password, a deleted caller.
  void make_users() {
    ASSERT_EQ(run({"create", "T:\\USER"}), 0);
    ASSERT_EQ(run({"add", "T:\\USER", "--name", "JANE DOE", "--level", "T", "--home", "Tulsa, \"OK\"", "--password",
                   "HUSH", "--calls", "65535"}),
              0);
    ASSERT_EQ(run({"add", "T:\\USER", "--name", "JOHN ROE", "--home", " C:\\\\X\\x01 ", "--protocol", "\\x00"}), 0);
    ASSERT_EQ(run({"add", "T:\\USER", "--name", "GONE AWAY", "--number", "40"}), 0);
    ASSERT_EQ(run({"delete", "T:\\USER", "GONE AWAY"}), 0);
  }
  std::string export_of(std::initializer_list<std::string> args) {
    EXPECT_EQ(run(args), 0) << fake.console;
    return fake.out;
  }
  void write_text(const std::string& name, const std::string& text) { testing_support::write_file(file(name), text); }
};

TEST_F(TransferTest, ExportImportExportGivesTheSameText) {
  make_users();
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JANE DOE", "--number", "1", "--highest-read", "9"}), 0);
  ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", "JOHN ROE", "--number", "2", "--banned", "1"}), 0);
  // Imported as exported, and with DOS line ends (CR LF) as an editor on
  // the host may leave them.
  for (std::string format : {"jsonl", "csv", "jsonl_crlf", "csv_crlf"}) {
    ASSERT_EQ(dos::make_dir(("T:\\COPY_" + format).c_str()), 0);
    bool crlf = format.ends_with("_crlf");
    if (crlf) format.resize(format.size() - 5);
    for (const char* base : {"USER", "USER_MSG"}) {
      std::string from = std::string("T:\\") + base,
                  copy = "T:\\COPY_" + format + (crlf ? "_crlf\\" : "\\") + base;
      std::string text = export_of({"export", from, "--format", format, "--with-secrets"});
      std::string written = text;
      if (crlf) {
        for (size_t at = 0; (at = written.find('\n', at)) != std::string::npos; at += 2) written.insert(at, "\r");
      }
      write_text(std::string(base) + "." + format, written);
      ASSERT_EQ(run({"create", copy}), 0);
      EXPECT_EQ(run({"import", copy, file(std::string(base) + "." + format)}), 0) << fake.console;
      EXPECT_EQ(fake.out, "imported 2 records into " + copy + ": 2 added, 0 replaced\n");
      EXPECT_EQ(export_of({"export", copy, "--format", format, "--with-secrets"}), text) << format << " " << base;
      EXPECT_EQ(run({"check", copy}), 0) << fake.out;
    }
  }
  std::string jsonl = export_of({"export", "T:\\USER"});
  EXPECT_EQ(jsonl.substr(0, jsonl.find('\n')),
            "{\"name\":\"JANE DOE\",\"number\":1,\"level\":\"T\",\"first_date\":\"\",\"first_time\":\"\","
            "\"last_date\":\"\",\"last_time\":\"\",\"credit\":0,\"charges\":0,\"times_on\":0,\"banned\":0,"
            "\"expert\":0,\"more\":0,\"home\":\"Tulsa, \\\"OK\\\"\",\"phone\":\"\",\"calls\":65535,"
            "\"accum_time\":0,\"protocol\":\"\\\\x00\",\"screen_length\":0,\"upload_k\":0,\"upload_files\":0,"
            "\"dnload_k\":0,\"dnload_files\":0,\"hash_code\":10525}");
  EXPECT_EQ(jsonl.find("HUSH"), std::string::npos);  // only with --with-secrets
  EXPECT_EQ(jsonl.find("GONE AWAY"), std::string::npos);
  std::string csv = export_of({"export", "T:\\USER", "--format", "csv", "--read-only"});
  EXPECT_NE(csv.find("\nJOHN ROE,2,\\x00,,,,,0,0,0,0,0,0,\" C:\\\\X\\x01 \","), std::string::npos) << csv;
}

// Every command that takes a name reads the shown form (\\, \xNN) as the
// bytes the record stores, and hashes those: the slot's code is the CRC of
// the stored bytes, the engine's own read of those bytes (as voran and the
// report look a caller up) finds the record, and so does every command.
TEST_F(TransferTest, EveryCommandTakesANameAsTheBytesItStores) {
  struct Name {
    std::string given;  // on the command line
    std::string shown;  // in messages, and as export writes it
    std::string bytes;  // in the record
  };
  std::string as_escapes;  // 30 bytes, each written as \x41
  for (int i = 0; i < 30; ++i) as_escapes += "\\x41";
  const Name names[] = {
      {"JOHN\\\\DOE", "JOHN\\\\DOE", "JOHN\\DOE"},
      {"MARY\\x2djo KING", "MARY-JO KING", "MARY-JO KING"},
      {"PAT O'NEIL", "PAT O'NEIL", "PAT O'NEIL"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ ABC", "ABCDEFGHIJKLMNOPQRSTUVWXYZ ABC", "ABCDEFGHIJKLMNOPQRSTUVWXYZ ABC"},
      {as_escapes, std::string(30, 'A'), std::string(30, 'A')},
      {"ann lee", "ANN LEE", "ANN LEE"},
  };
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  uint32_t number = 0;
  for (const Name& n : names) {
    SCOPED_TRACE(n.given);
    std::string quoted = std::string("\"") + n.shown + "\"";
    ++number;
    ASSERT_EQ(run({"add", "T:\\USER", "--name", n.given}), 0) << fake.console;
    EXPECT_EQ(fake.out.rfind("added " + quoted + " as record " + std::to_string(number), 0), 0u) << fake.out;
    std::string ctl = testing_support::read_file(file("USER.CTL"));
    EXPECT_EQ(ctl.substr(number * user::SIZE + user::NAME, n.bytes.size() + 1), n.bytes + '\0');
    EXPECT_EQ(dram_fixture::get16(ctl, number * user::SIZE + user::HASH_CODE), dram_fixture::crc16(n.bytes));
    ASSERT_EQ(run({"add", "T:\\USER_MSG", "--name", n.given, "--number", std::to_string(number)}), 0);
    std::string area = testing_support::read_file(file("USER_MSG.CTL"));
    EXPECT_EQ(dram_fixture::get16(area, number * msg::SIZE + msg::HASH_CODE), dram_fixture::crc16(n.bytes));
    {
      dram_testing::Block engine(dram_testing::Block::User);
      ASSERT_EQ(engine.op(dram::DRAM_CODE_OPEN), 0);
      EXPECT_EQ(engine.read(n.bytes.c_str()), 0);
    }
    for (const std::string& spelling : {n.given, n.shown}) {
      EXPECT_EQ(run({"read", "T:\\USER", spelling}), 0) << fake.console;
      EXPECT_EQ(run({"read", "T:\\USER_MSG", spelling, "--number", std::to_string(number)}), 0) << fake.console;
    }
    EXPECT_EQ(run({"set", "T:\\USER", n.given, "--level", "N"}), 0) << fake.console;
    EXPECT_EQ(run({"delete", "T:\\USER", n.given}), 0) << fake.console;
    EXPECT_EQ(fake.out.rfind("deleted record " + std::to_string(number) + " \"", 0), 0u) << fake.out;
    EXPECT_EQ(run({"delete", "T:\\USER_MSG", n.given, "--number", std::to_string(number)}), 0) << fake.console;
    EXPECT_EQ(run({"undelete", "T:\\USER", n.given}), 0) << fake.console;
    EXPECT_EQ(run({"undelete", "T:\\USER_MSG", n.given, "--number", std::to_string(number)}), 0) << fake.console;
  }
  ASSERT_EQ(dos::make_dir("T:\\COPY"), 0);
  for (const char* base : {"USER", "USER_MSG"}) {
    std::string from = std::string("T:\\") + base, copy = std::string("T:\\COPY\\") + base;
    EXPECT_EQ(run({"check", from}), 0) << fake.out;
    std::string text = export_of({"export", from});
    write_text(std::string(base) + ".jsonl", text);
    ASSERT_EQ(run({"create", copy}), 0);
    EXPECT_EQ(run({"import", copy, file(std::string(base) + ".jsonl")}), 0) << fake.console;
    EXPECT_EQ(export_of({"export", copy}), text);
    EXPECT_EQ(run({"check", copy}), 0) << fake.out;
  }
  EXPECT_NE(export_of({"export", "T:\\USER"}).find("{\"name\":\"JOHN\\\\\\\\DOE\","), std::string::npos);
}

TEST_F(TransferTest, AnAreaFromTheFixtureWriterComesBackRecordForRecord) {
  Database d(msg::SIZE);
  d.add_msg({"JANE DOE", 17});
  d.add_msg({"ANN LEE", 18, 'T', 0, 1});
  d.write(file("USER_MSG"));
  std::string text = export_of({"export", "T:\\USER_MSG"});
  EXPECT_EQ(text, "{\"number\":17,\"prior_read\":7,\"highest_read\":9,\"banned\":0,\"hash_code\":" +
                      std::to_string(dram_fixture::crc16("JANE DOE")) +
                      "}\n{\"number\":18,\"prior_read\":7,\"highest_read\":9,\"banned\":1,\"hash_code\":" +
                      std::to_string(dram_fixture::crc16("ANN LEE")) + "}\n");
  write_text("AREA.JSONL", text);
  ASSERT_EQ(dos::make_dir("T:\\NEW"), 0);
  ASSERT_EQ(run({"create", "T:\\NEW\\USER_MSG"}), 0);
  ASSERT_EQ(run({"import", "T:\\NEW\\USER_MSG", "T:\\AREA.JSONL"}), 0) << fake.console;
  // The data file is the same, byte for byte; the slots carry the same codes.
  EXPECT_EQ(testing_support::read_file(file("NEW/USER_MSG.CTL")), d.ctl);
  EXPECT_EQ(run({"read", "T:\\NEW\\USER_MSG", "ANN LEE", "--number", "18"}), 0);
  EXPECT_EQ(run({"check", "T:\\NEW\\USER_MSG"}), 0) << fake.out;
}

TEST_F(TransferTest, ABadLineIsNamedAndNothingIsImported) {
  make_users();
  const std::string before = pair_bytes("USER");
  const std::string good = "{\"name\":\"NEW ONE\",\"number\":7}\n";
  struct Case {
    std::string text;
    std::string error;  // the first message, after "dram: T:\IN: "
  };
  for (const Case& c : std::initializer_list<Case>{
           {good + "{\"name\":\"ANOTHER\",\"number\":8,}\n", "line 2: malformed JSON: "},
           {good + "[1,2]\n", "line 2: not a JSON object"},
           {good + "{\"name\":\"ANOTHER\",\"number\":-8}\n", "line 2: number is neither a string nor a number"},
           {good + "{\"name\":\"ANOTHER\",\"number\":8,\"shoe_size\":\"9\"}\n", "line 2: unknown field \"shoe_size\""},
           {good + "{\"name\":\"ANOTHER\",\"number\":8,\"home\":\"" + std::string(31, 'h') + "\"}\n",
            "line 2: home takes at most 30 characters"},
           {good + "{\"name\":\"ANOTHER\",\"number\":0}\n", "line 2: caller number 0 is no caller's"},
           {good + "{\"name\":\"ANOTHER\",\"number\":8,\"hash_code\":1}\n", "line 2: hash_code 1 is not the name's"},
           {good + "{\"name\":\"jane doe\",\"number\":8}\n",
            "line 2: \"jane doe\" is live already in record 1 (--replace replaces it)"},
           {good + "\n" + good, "line 3: \"NEW ONE\" is the key of line 1 too"},
           {good + "{\"name\":\"ANOTHER\",\"number\":2}\n", "line 2: caller number 2 belongs to another live caller"},
           {good + "{\"number\":8}\n", "line 2: a caller record needs its name"},
           {"name,number\nNEW ONE,7\n\"ANOTHER,8\n", "line 3: malformed CSV: a stray quote"},
           {"name,number\nNEW ONE,7\nANOTHER,8,9\n", "line 3: malformed CSV: 3 columns under a header of 2"},
           {"name,number,size\nNEW ONE,7,9\n", "line 1: unknown field \"size\" in the CSV header"},
           {"a line of text, not an export\n", "line 1: unknown field \"a line of text\" in the CSV header"},
       }) {
    write_text("IN", c.text);
    EXPECT_EQ(run({"import", "T:\\USER", "T:\\IN"}), 1) << c.text;
    std::string expected = "dram: T:\\IN: " + c.error;
    EXPECT_EQ(fake.console.substr(0, expected.size()), expected) << fake.console;
    EXPECT_NE(fake.console.find("\ndram: nothing imported into T:\\USER: 1 bad line\n"), std::string::npos);
    EXPECT_EQ(fake.out, "");
    EXPECT_EQ(pair_bytes("USER"), before);
  }
  EXPECT_EQ(run({"import", "T:\\USER", "T:\\MISSING"}), 3);
  EXPECT_EQ(fake.console, "dram: import: cannot read T:\\MISSING: No such file or directory\n");
}

TEST_F(TransferTest, ReplaceRewritesALiveRecordInPlace) {
  make_users();
  write_text("IN", "{\"name\":\"Jane Doe\",\"number\":1,\"level\":\"N\"}\n{\"name\":\"NEW ONE\",\"number\":41}\n");
  const std::string index = testing_support::read_file(file("USER.IDX"));
  EXPECT_EQ(run({"import", "T:\\USER", "T:\\IN", "--replace"}), 0) << fake.console;
  EXPECT_EQ(fake.out, "imported 2 records into T:\\USER: 1 added, 1 replaced\n");
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE"}), 0);
  EXPECT_EQ(fake.out.rfind("record        1\nstatus        live\n", 0), 0u) << fake.out;
  EXPECT_NE(fake.out.find("name          Jane Doe\nnumber        1\nlevel         N\n"), std::string::npos);
  EXPECT_NE(fake.out.find("calls         0\n"), std::string::npos);  // every field is the line's
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;

  // A disk that fills during the rewrite: the replace is not reported done.
  write_text("IN", "{\"name\":\"Jane Doe\",\"number\":1,\"level\":\"T\"}\n");
  fake.short_write(1, 0);  // the rewrite moves nothing: the disk is full
  EXPECT_EQ(run({"import", "T:\\USER", "T:\\IN", "--replace"}), 3) << fake.out;
  EXPECT_EQ(fake.out.find("replaced"), std::string::npos) << fake.out;
}

// An area's key is the caller number: where the read of a line's hash code
// finds another record of that number than the one live first in the data
// file, the replace is refused rather than written into either.
TEST_F(TransferTest, AReplaceIsRefusedWhereTheReadFindsAnotherRecordOfTheNumber) {
  Database d(msg::SIZE);
  d.add_msg({"JANE DOE", 17});
  d.add_msg({"ANN LEE", 17});
  d.write(file("USER_MSG"));
  const std::string before = pair_bytes("USER_MSG");
  write_text("IN", "{\"name\":\"ANN LEE\",\"number\":17,\"prior_read\":1}\n");
  EXPECT_EQ(run({"import", "T:\\USER_MSG", "T:\\IN", "--replace"}), 1);
  EXPECT_NE(fake.console.find("line 1: caller 17 is live in record 1 under another hash code"), std::string::npos)
      << fake.console;
  EXPECT_EQ(pair_bytes("USER_MSG"), before);
}

// An area line's name is the key hashed for its slot: 1 to 79 characters,
// as the engine's key takes them.
TEST_F(TransferTest, AnAreaLinesNameHoldsAtMost79Characters) {
  ASSERT_EQ(run({"create", "T:\\USER_MSG"}), 0);
  for (size_t length : {79u, 80u}) {
    SCOPED_TRACE(length);
    write_text("IN", "{\"name\":\"" + std::string(length, 'A') + "\",\"number\":" + std::to_string(length) + "}\n");
    EXPECT_EQ(run({"import", "T:\\USER_MSG", "T:\\IN"}), length < 80 ? 0 : 1) << fake.console;
  }
  EXPECT_NE(fake.console.find("line 1: name takes 1 to 79 characters, no NUL"), std::string::npos) << fake.console;
  EXPECT_EQ(run({"read", "T:\\USER_MSG", std::string(79, 'A'), "--number", "79"}), 0);
}

// Each write takes the fake clock 30 ms on, so an import runs in batches
// of a few lines; the data-file token's hold times and the syncs are noted.
class SlowDisk : public dos::EnvWrapper {
 public:
  explicit SlowDisk(testing_support::FakeEnv& fake) : EnvWrapper(dos::env()), fake_(fake) {
    previous_ = dos::set_env(this);
  }
  ~SlowDisk() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    dos::Handle h = EnvWrapper::open(path, flags, perm);
    if (h > 0 && std::string(path).find(".IDX") != std::string::npos) indexes_.push_back(h);
    return h;
  }
  int close(dos::Handle h) override {
    indexes_.erase(std::remove(indexes_.begin(), indexes_.end(), h), indexes_.end());
    return EnvWrapper::close(h);
  }
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override {
    fake_.advance_ms(30);
    bool index = std::count(indexes_.begin(), indexes_.end(), h) != 0;
    if (!token_held_ && index) ++index_writes_unlocked;
    if (!index && data_writes_left == 0) {
      dos::set_error(dos::ERR_NOSPC);
      return -1;
    }
    if (!index && data_writes_left > 0) --data_writes_left;
    return EnvWrapper::write(h, buf, count);
  }
  // A disk that fills up: after this many writes of other files than the
  // index, every further one fails (-1: never); the index, rewritten in
  // place, still takes its writes.
  int data_writes_left = -1;
  int lock(dos::Handle h, uint32_t offset, uint32_t length) override {
    int r = EnvWrapper::lock(h, offset, length);
    if (r == 0 && length == 176) locked_at_ = fake_.now_ms(), ++token_locks, token_held_ = true;
    return r;
  }
  int unlock(dos::Handle h, uint32_t offset, uint32_t length) override {
    if (length == 176) longest_hold_ms = std::max(longest_hold_ms, fake_.now_ms() - locked_at_), token_held_ = false;
    return EnvWrapper::unlock(h, offset, length);
  }
  int sync(dos::Handle h) override {
    ++syncs;
    return EnvWrapper::sync(h);
  }
  int token_locks = 0, syncs = 0;
  int index_writes_unlocked = 0;  // the index is written only under the data-file lock
  uint64_t longest_hold_ms = 0;

 private:
  testing_support::FakeEnv& fake_;
  uint64_t locked_at_ = 0;
  bool token_held_ = false;
  std::vector<dos::Handle> indexes_;
  dos::Env* previous_;
};

std::string callers_jsonl(int first, int n) {
  std::string text;
  for (int i = first; i < first + n; ++i) {
    text += "{\"name\":\"CALLER " + std::to_string(i) + "\",\"number\":" + std::to_string(i) + "}\n";
  }
  return text;
}

TEST_F(TransferTest, ImportWritesInBatchesSyncedOnceAndLetsOthersInBetween) {
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  write_text("IN", callers_jsonl(1, 24));
  SlowDisk disk(fake);
  uint64_t paused = fake.delayed_ms();
  EXPECT_EQ(run({"import", "T:\\USER", "T:\\IN"}), 0) << fake.console;
  // 30 ms a write: an add writes its record at once and holds its slot and
  // header for the sync, so a batch holds 8 lines (the ninth starts past
  // 0.22 s) and is synced once: the data file, then the 8 held slots and
  // the header, then the index; 240 ms of adds and 270 ms of held writes
  // under the lock.
  EXPECT_EQ(fake.out.rfind("written: lines 1 to 8 of T:\\IN\nwritten: lines 9 to 15 of T:\\IN\n", 0), 0u) << fake.out;
  EXPECT_NE(fake.out.find("written: lines 16 to 22 of T:\\IN\nimported 24 records into T:\\USER: 24 added, 0 replaced\n"),
            std::string::npos)
      << fake.out;
  EXPECT_EQ(disk.token_locks, 4);
  EXPECT_EQ(disk.syncs, 2 * 4);
  EXPECT_LE(disk.longest_hold_ms, 540u);
  EXPECT_EQ(fake.delayed_ms() - paused, 3 * 500u);  // the lock free for a node's next try
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
  EXPECT_NE(fake.out.find(": 24 records,"), std::string::npos) << fake.out;
}

// Every write (and every sync) of a batched import fails in turn, and
// every one from there on: the pair opens and checks without damage, the
// batches reported written are there, and nothing beyond the lines written.
TEST_F(TransferTest, AnImportStoppedAtAnyWriteKeepsEveryBatchItReported) {
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  const std::string empty = pair_bytes("USER");
  write_text("IN", callers_jsonl(1, 10));
  SlowDisk disk(fake);
  using Call = testing_support::FakeEnv::Call;
  for (Call call : {Call::Write, Call::Sync}) {
    int calls = fake.calls(call);
    testing_support::write_file(file("USER.CTL"), empty.substr(0, 176));
    testing_support::write_file(file("USER.IDX"), empty.substr(176));
    ASSERT_EQ(run({"import", "T:\\USER", "T:\\IN"}), 0);
    calls = fake.calls(call) - calls;
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE((call == Call::Write ? "writes" : "syncs") + std::string(" fail from ") + std::to_string(n));
      testing_support::write_file(file("USER.CTL"), empty.substr(0, 176));
      testing_support::write_file(file("USER.IDX"), empty.substr(176));
      fake.fail(call, n, dos::ERR_IO, -1);
      EXPECT_EQ(run({"import", "T:\\USER", "T:\\IN"}), 3);
      fake.fail(call, 0);
      EXPECT_EQ(disk.index_writes_unlocked, 0);
      int reported = 0;
      for (size_t at = 0; (at = fake.out.find(" to ", at)) != std::string::npos; ++at) {
        reported = std::stoi(fake.out.substr(at + 4));
      }
      EXPECT_NE(fake.console.find("(" + std::to_string(reported) + " records before this batch were written"),
                std::string::npos)
          << fake.console;
      if (call == Call::Sync) {
        EXPECT_NE(fake.console.find(": line " + std::to_string(reported + 1) + ": "), std::string::npos)
            << fake.console;
      }
      std::string out = fake.out;
      run({"check", "T:\\USER"});
      EXPECT_NE(fake.out.find(" 0 faults"), std::string::npos) << out << fake.out;  // leftovers at most
      for (int i = 1; i <= 10; ++i) {
        int status = run({"read", "T:\\USER", "CALLER " + std::to_string(i)});
        if (i <= reported) {
          EXPECT_EQ(status, 0) << "CALLER " << i << " of a batch reported written";
        }
      }
      EXPECT_LT(run({"check", "T:\\USER", "--repair"}), 3) << fake.out;
      EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.out;
    }
  }
}

// What a failed import names: the line whose add failed, or, for a failed
// sync, the first line of the batch it would have made durable (the sweep
// above checks the count of the batches before it, and that line, for a
// failed sync at every point).
TEST_F(TransferTest, AFailedImportNamesWhereItStopped) {
  ASSERT_EQ(run({"create", "T:\\USER"}), 0);
  const std::string empty = pair_bytes("USER");
  write_text("IN", callers_jsonl(1, 10));
  SlowDisk disk(fake);  // batches of several lines
  using Call = testing_support::FakeEnv::Call;
  struct Case {
    Call call;
    int nth;
    const char* said;
    int count;         // -1: every call from the nth on, so that no retry gets through
    bool lines_there;  // the lines of the batch before the failure are live
    std::string error = "I/O error";
  };
  const std::string written = " (0 records before this batch were written";
  const std::string then = " as well: after dram check --repair, import again with --replace)";
  for (const Case& c : {Case{Call::Write, 3, "line 3", -1, false}, Case{Call::Sync, 1, "line 1", -1, false},
                        Case{Call::Count_, 0, "line 3", 0, true, "No space left on device"}}) {
    SCOPED_TRACE(std::string(c.said) + (c.lines_there ? ", the lines before it live" : ""));
    testing_support::write_file(file("USER.CTL"), empty.substr(0, 176));
    testing_support::write_file(file("USER.IDX"), empty.substr(176));
    if (c.call == Call::Count_) {
      disk.data_writes_left = 2;  // the records of lines 1 and 2
    } else {
      fake.fail(c.call, c.nth, dos::ERR_IO, c.count);
    }
    EXPECT_EQ(run({"import", "T:\\USER", "T:\\IN"}), 3);
    fake.fail(c.call, 0);
    disk.data_writes_left = -1;
    EXPECT_NE(fake.console.find(std::string("T:\\IN: ") + c.said + ": a read or write of the files failed: " + c.error +
                                written),
              std::string::npos)
        << fake.console;
    // The lines the batch added before it stopped may be there (are there,
    // where its sync went through): the message names them, and every
    // caller the pair holds is among them.
    const std::string rest = std::string(" of this batch ") + (c.lines_there ? "were written" : "may be in the database") + then;
    const std::string console = fake.console;
    size_t at = console.find("; lines 1 to ");
    ASSERT_NE(at, std::string::npos) << console;
    int last = std::stoi(console.substr(at + 13));
    EXPECT_NE(console.find("; lines 1 to " + std::to_string(last) + rest), std::string::npos) << console;
    for (int i = 1; i <= 10; ++i) {
      int status = run({"read", "T:\\USER", "CALLER " + std::to_string(i)});
      if (i > last || c.lines_there) {
        EXPECT_EQ(status, i > last ? 1 : 0) << "CALLER " << i;
      }
    }
  }
}

TEST_F(TransferTest, BackupCopiesThePairWholeAndChecksTheCopy) {
  make_users();
  const std::string source = pair_bytes("USER");
  ASSERT_EQ(dos::make_dir("T:\\SAVE"), 0);
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\"}), 0) << fake.console;
  EXPECT_EQ(fake.out, "backed up T:\\USER to T:\\SAVE\\USER: 3 records, checked, 0 faults\n");
  EXPECT_EQ(pair_bytes("SAVE/USER"), source);
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\USER"}), 3);  // never over an existing file
  EXPECT_EQ(fake.console, "dram: backup: T:\\SAVE\\USER.CTL exists already; give a new name\n");
  EXPECT_EQ(pair_bytes("SAVE/USER"), source);
  testing_support::write_file(file("SAVE/HALF.IDX"), "an index left alone");  // its data file gone
  fake.console.clear();
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\HALF"}), 3);
  EXPECT_EQ(fake.console, "dram: backup: T:\\SAVE\\HALF.IDX exists already; give a new name\n");
  EXPECT_EQ(testing_support::read_file(file("SAVE/HALF.IDX")), "an index left alone");
  EXPECT_FALSE(dos::file_exists("T:\\SAVE\\HALF.CTL"));
  // An existing directory named without a separator: the copy goes into it.
  ASSERT_EQ(dos::make_dir("T:\\DIR"), 0);
  for (const std::string& dest : {std::string("T:\\DIR"), file("DIR")}) {
    EXPECT_EQ(run({"backup", "T:\\USER", dest}), 0) << fake.console;
    EXPECT_EQ(pair_bytes("DIR/USER"), source) << dest;
    std::remove(file("DIR/USER.CTL").c_str());
    std::remove(file("DIR/USER.IDX").c_str());
  }
  EXPECT_FALSE(dos::file_exists("T:\\DIR.CTL"));

  // Held by another process: with --no-wait nothing is written.
  dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(other, 0, 176), 0);
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\OTHER", "--kind", "user", "--no-wait"}), 3);
  dos::close(other);
  EXPECT_FALSE(dos::file_exists("T:\\SAVE\\OTHER.CTL"));

  // A write that fails leaves no half copy.
  fake.fail(testing_support::FakeEnv::Call::Write, 2, dos::ERR_NOSPC);
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\FULL"}), 3);
  EXPECT_EQ(fake.console, "dram: backup: cannot write T:\\SAVE\\FULL.IDX: No space left on device\n");
  EXPECT_FALSE(dos::file_exists("T:\\SAVE\\FULL.CTL"));
  EXPECT_FALSE(dos::file_exists("T:\\SAVE\\FULL.IDX"));
  fake.fail(testing_support::FakeEnv::Call::Write, 0);

  // A copy is on the disk when the backup says so: a failed sync or close
  // of either file, or a failed sync of their directory, fails it, and
  // leaves no copy.
  using Call = testing_support::FakeEnv::Call;
  struct Failed { Call call; int nth; const char* said; };
  for (Failed f : {Failed{Call::Sync, 1, "cannot write T:\\SAVE\\UNSYNCED.CTL: I/O error"},
                   Failed{Call::Sync, 2, "cannot write T:\\SAVE\\UNSYNCED.IDX: I/O error"},
                   Failed{Call::SyncDir, 1, "cannot sync the directory of T:\\SAVE\\UNSYNCED: I/O error"},
                   Failed{Call::Close, 4, "cannot write T:\\SAVE\\UNSYNCED.CTL: I/O error"},
                   Failed{Call::Close, 5, "cannot write T:\\SAVE\\UNSYNCED.IDX: I/O error"}}) {
    SCOPED_TRACE(f.said);
    fake.console.clear();
    fake.fail(f.call, f.nth);
    EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\UNSYNCED"}), 3);
    fake.fail(f.call, 0);
    EXPECT_EQ(fake.console, std::string("dram: backup: ") + f.said + "\n");
    EXPECT_FALSE(dos::file_exists("T:\\SAVE\\UNSYNCED.CTL"));
    EXPECT_FALSE(dos::file_exists("T:\\SAVE\\UNSYNCED.IDX"));
  }

  // The copy of a damaged pair is faithful, and the checker says so.
  std::string idx = testing_support::read_file(file("USER.IDX"));
  idx[2] = 9;
  testing_support::write_file(file("USER.IDX"), idx);
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\DAMAGED"}), 1);
  EXPECT_EQ(fake.out, "fault record-count: the header counts 9 records, the data file holds 3\n");
  EXPECT_EQ(pair_bytes("SAVE/DAMAGED"), pair_bytes("USER"));

  // A leftover alone is told too: the copy is not reported sound.
  idx[2] = 3;
  testing_support::write_file(file("USER.IDX"), idx);
  testing_support::write_file(file("USER.CTL"), testing_support::read_file(file("USER.CTL")) + "xx");
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\LEFTOVER"}), 1);
  EXPECT_EQ(fake.out.rfind("fault data-length: ", 0), 0u) << fake.out;

  // A data file found shorter than its length (cut meanwhile by a process
  // that does not lock) is not copied as if whole.
  struct ShortRead : dos::EnvWrapper {
    ShortRead() : EnvWrapper(dos::env()) { previous = dos::set_env(this); }
    ~ShortRead() override { dos::set_env(previous); }
    int32_t read(dos::Handle h, void* buf, uint32_t count) override {
      // The read of the whole file finds its end at once (the next would
      // find the bytes again).
      if (count == whole && !cut) {
        cut = true;
        return 0;
      }
      return EnvWrapper::read(h, buf, count);
    }
    uint32_t whole = 0;
    bool cut = false;
    dos::Env* previous;
  } shorter;
  shorter.whole = static_cast<uint32_t>(testing_support::read_file(file("USER.CTL")).size());
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\SAVE\\CUT"}), 3);
  EXPECT_FALSE(dos::file_exists("T:\\SAVE\\CUT.CTL"));
}

}  // namespace
