// The second pass where other processes and failing calls come in: the
// data-file lock around the read and the rewrite, a level changed by
// another process between the passes, and a rewrite that fails.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/voran/host_fixture.h"
#include "voran/state.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;
using voran_test::BEL;
using voran_test::error_line;
using voran_test::Hooks;
using voran_test::HostTest;
using voran_test::refusal;

constexpr size_t RECORD = voran_test::USER_SIZE;  // JOHN SMITH is record 1
constexpr size_t PRIVEL = RECORD + voran_test::USER_PRIVEL_AT;

const std::string UP = "\nVORAN: Going Up from T to N\n";
const std::string WENT = "\nVORAN: JOHN SMITH's access went from T->N. See VORAN.LOG\n";

// JOHN SMITH at T has a record in the one public area: /C1 /ATN moves him up.
class SecondPassTest : public HostTest {
 protected:
  SecondPassTest() {
    area("a", {{"JOHN SMITH", 'T', 1001}});
    host_file("gtmdir.bbs", "~ ^C:\\MSG\\A One\r\n");
    host_file("voran.ctl", "SYSOP\r\n");  // so that every open has its close
    before = read_file(ctl());
  }
  std::string ctl() const { return dir.file("c/lan/USER.CTL"); }
  // The host path a message shows for C:\LAN\USER.CTL: on Linux the names
  // found in the directories, on Windows the DOS path's.
#if defined(_WIN32)
  std::string shown_ctl() const { return dir.file("c/LAN/USER.CTL"); }
#else
  std::string shown_ctl() const { return ctl(); }
#endif
  std::string log() const { return dir.file("node/VORAN.LOG"); }
  std::string moved(const std::string& bytes) const {
    std::string s = bytes;
    s[PRIVEL] = 'N';
    return s;
  }
  // Whether a handle of another process could take USER.CTL's data-file lock now.
  static bool data_lock_free() {
    dos::Handle h = dos::open("C:\\LAN\\USER.CTL", RW);
    bool free = h > 0 && dos::lock(h, 0, RECORD) == 0;
    if (h > 0) dos::close(h);
    return free;
  }

  std::string before;
};

// With locking on, the second pass holds the data-file lock across its read,
// its rewrite and the log's append, so that the log's order is the order of
// the changes of every node; with locking off it takes no lock at all.
TEST_F(SecondPassTest, RewriteHoldsTheDataFileLock) {
  for (uint16_t version : {0x0300, 0x0700}) {
    bool locking = version >= 0x030A;
    write_file(ctl(), before);
    std::filesystem::remove(log());
    env.set_version(version);
    int locks = env.calls(Call::Lock);
    Hooks hooks;
    int writes = 0;
    bool free_at_rewrite = false, free_at_log = false;
    hooks.before_write = [&](dos::Handle) {
      if (++writes == 1) free_at_rewrite = data_lock_free();
      if (writes == 2) free_at_log = data_lock_free();
    };
    env.out.clear();
    EXPECT_EQ(run({"/C1", "/ATN"}), 1) << version;
    EXPECT_EQ(env.out, UP + WENT);
    EXPECT_EQ(writes, 2);  // the record, then the log line
    EXPECT_EQ(free_at_rewrite, !locking) << version;
    EXPECT_EQ(free_at_log, !locking) << version;
    EXPECT_EQ(read_file(ctl()), moved(before));
    // Without locking, the only locks are the two trial locks of this test.
    if (!locking) {
      EXPECT_EQ(env.calls(Call::Lock) - locks, 2);
    }
  }
}

// A data-file lock held elsewhere is waited out in the engine's rhythm; one
// that is not released in time is an error, and nothing is written.
TEST_F(SecondPassTest, DataFileLockHeldElsewhere) {
  dos::Handle other = dos::open("C:\\LAN\\USER.CTL", RW);
  ASSERT_GT(other, 0);
  ASSERT_EQ(dos::lock(other, 0, RECORD), 0);

  EXPECT_EQ(run({"/C1", "/ATN"}), 99);
  EXPECT_EQ(env.out, UP + error_line("Unable to LOCK and Update =>", "C:\\LAN\\USER.CTL"));
  EXPECT_EQ(env.delay_calls(), 20);
  EXPECT_EQ(env.delayed_ms(), 20u * 500);
  EXPECT_EQ(read_file(ctl()), before);
  EXPECT_FALSE(std::filesystem::exists(log()));
  EXPECT_EQ(env.calls(Call::Open) - env.calls(Call::Close), 1);  // only `other` is open

  // Released during the wait: the run goes on.
  int attempts = 0;
  env.before_lock = [&] {
    if (voran::WANNA_UPDATE_NOW == 1 && ++attempts == 5) dos::unlock(other, 0, RECORD);
  };
  env.out.clear();
  EXPECT_EQ(run({"/C1", "/ATN"}), 1);
  EXPECT_EQ(env.out, UP + WENT);
  EXPECT_EQ(read_file(ctl()), moved(before));
  env.before_lock = nullptr;
  dos::close(other);
}

// Another process changes the record between the passes: a changed level is
// left as it is (nothing written, exit code 0); a change to another field
// survives the move.
TEST_F(SecondPassTest, RecordChangedBetweenThePasses) {
  struct Case {
    const char* label;
    size_t at;
    char value;
    int code;
    std::string out;
    bool moves;
  };
  const Case cases[] = {
      {"level", PRIVEL, 'X', 0,
       UP + "\nVORAN: JOHN SMITH's access changed from T to X during this run. Nil change." + BEL + "\n\n", false},
      {"another field", RECORD + 135, '\x55', 1, UP + WENT, true},
  };
  for (const Case& c : cases) {
    write_file(ctl(), before);
    std::filesystem::remove(log());
    std::string changed = before;
    changed[c.at] = c.value;
    Hooks hooks;
    bool done = false;
    hooks.before_open = [&](const char* path) {
      if (!done && voran::WANNA_UPDATE_NOW == 1 && std::strstr(path, "USER.IDX") != nullptr) {
        done = true;
        write_file(ctl(), changed);
      }
    };
    env.out.clear();
    EXPECT_EQ(run({"/C1", "/ATN"}), c.code) << c.label;
    EXPECT_EQ(env.out, c.out) << c.label;
    EXPECT_EQ(read_file(ctl()), c.moves ? moved(changed) : changed) << c.label;
    EXPECT_EQ(std::filesystem::exists(log()), c.moves) << c.label;
  }
}

// A rewrite that fails is reported, not taken for a change: exit code 99,
// no change message, no log line. So is one whose sync fails: the record
// written may not be on the disk.
TEST_F(SecondPassTest, FailedRewrite) {
  const std::string failed = UP + refusal("Unable to write JOHN SMITH's record to C:\\LAN\\USER.CTL");
  for (int kind = 0; kind < 4; ++kind) {
    write_file(ctl(), before);
    env.out.clear();
    Hooks hooks;
    int record_seeks = 0;
    if (kind == 0) env.fail(Call::Write, 1, dos::ERR_IO, -1);  // refused on every attempt
    if (kind == 1) env.short_write(1, 0);                      // disk full
    if (kind == 3) env.fail(Call::Sync, 1);
    // The third seek to the record: after the fetches of both passes.
    if (kind == 2) {
      hooks.seek_fails = [&](int32_t at) { return at == static_cast<int32_t>(RECORD) && ++record_seeks == 3; };
    }
    EXPECT_EQ(run({"/C1", "/ATN"}), 99) << kind;
    env.fail(Call::Write, 0);
    env.fail(Call::Sync, 0);
    EXPECT_EQ(env.out, failed) << kind;
    const char* cause = kind == 1 ? "No space left on device" : "I/O error";
    EXPECT_EQ(env.console, "C:\\LAN\\USER.CTL is " + shown_ctl() + ": " + cause + "\n") << kind;
    env.console.clear();
    EXPECT_EQ(voran::ERRORL, 0);
    EXPECT_EQ(read_file(ctl()) == before, kind != 3) << kind;
    EXPECT_FALSE(std::filesystem::exists(log())) << kind;
    EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close)) << kind;
  }
}

// A read of the caller's record that fails, on either pass, or meets it cut
// short by the end of USER.CTL, says so and names the file: the record is
// not taken for absent. Nothing is written.
TEST_F(SecondPassTest, RecordThatCannotBeReadIsNoAbsence) {
  const std::string error = refusal("Dram READ error in C:\\LAN\\USER.CTL");
  struct Case { const char* what; int failing_seek; size_t length; std::string out; std::string cause; };
  const Case cases[] = {
      {"first pass, the record's seek fails", 1, before.size(), error, "I/O error"},
      {"second pass, the record's seek fails", 2, before.size(), UP + error, "I/O error"},
      {"the data file cut short in the record", 0, RECORD + 100, error, "a record cut short by the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = before.substr(0, c.length);
    write_file(ctl(), bytes);
    env.out.clear();
    Hooks hooks;
    int record_seeks = 0;
    hooks.seek_fails = [&](int32_t at) {
      return at == static_cast<int32_t>(RECORD) && ++record_seeks == c.failing_seek;
    };
    EXPECT_EQ(run({"/C1", "/ATN"}), 99);
    EXPECT_EQ(env.out, c.out);
    EXPECT_EQ(env.console, "C:\\LAN\\USER.CTL is " + shown_ctl() + ": " + c.cause + "\n");
    env.console.clear();
    EXPECT_EQ(read_file(ctl()), bytes);
    EXPECT_FALSE(std::filesystem::exists(log()));
    EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));
  }
}

// A log that cannot be appended to ends the run with exit code 99 after the
// record has been rewritten and the change announced.
TEST_F(SecondPassTest, LogFailureComesAfterTheRewrite) {
  host_file("gt.cnf", "LR C:\\LAN\r\nLO C:\\NOPE\r\n");
  EXPECT_EQ(run({"/C1", "/ATN"}), 99);
  EXPECT_EQ(env.out, UP + "\nVORAN: JOHN SMITH's access went from T->N. See C:\\NOPE\\VORAN.LOG\n" +
                         error_line("Can not open =>", "C:\\NOPE\\VORAN.LOG"));
  EXPECT_EQ(read_file(ctl()), moved(before));
  EXPECT_EQ(env.calls(Call::Open) - env.calls(Call::Close), 1);  // only the log's failed open
  // The 99 is the log's: the console says the level moved all the same.
  EXPECT_NE(env.console.find("VORAN: JOHN SMITH's access was changed from T to N all the same; only the log failed\n"),
            std::string::npos)
      << env.console;
}

}  // namespace
