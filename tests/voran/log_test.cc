// The locking test at start, the lock retry loops and their pauses (on the
// fake clock), the log append and its failures, and the console error lines.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/voran/host_fixture.h"
#include "voran/log.h"
#include "voran/state.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;
using voran_test::BEL;
using voran_test::error_line;
using voran_test::HostTest;
using voran_test::refusal;

constexpr uint32_t WHOLE = 0x7FFFFFFF;
const char* const LINE1 = "\n12-25-91 JOHN SMITH           T->N  Public Areas Accessed:  5   Trigger:  5";
const char* const LINE2 = "\n12-25-91 MARY ANN             N->T  Public Areas Accessed:  0   Trigger:  5";

class LogTest : public HostTest {
 protected:
  LogTest() { voran::reset_state(); }
  std::string probe() const { return dir.file("node/@@$work$.{x}"); }
  std::string log() const { return dir.file("node/VORAN.LOG"); }
  void prepare(const char* dos_log, const char* line) {
    voran::set_text(voran::VORAN_LOG, dos_log);
    voran::set_text(voran::LOGLINE, line);
  }
  // True when a fresh handle can lock the whole file: nothing was left locked.
  static bool lockable(const char* dos_path) {
    dos::Handle h = dos::open(dos_path, RW);
    bool ok = h > 0 && dos::lock(h, 0, WHOLE) == 0;
    if (h > 0) dos::close(h);
    return ok;
  }
};

TEST(PrintErrors, CatalogueLine) {
  testing_support::FakeEnv env;
  const char* const texts[7] = {"Can not find =>", "Can not open =>", "The supplied message base is PUBLIC Only =>",
                                "GTMDIR.BBS does not contain =>", "USER.CTL does not contain =>",
                                "Unable to LOCK and Update =>", "Unable to UNLOCK =>"};
  for (int16_t i = 0; i < 7; ++i) {
    env.out.clear();
    EXPECT_EQ(voran::PRINT_ERRORS(i, "C:\\GT\\GT.CNF"), 0);
    EXPECT_EQ(env.out, std::string("  VORAN: ") + texts[i] + " C:\\GT\\GT.CNF " + BEL + "\n");
  }
}

TEST_F(LogTest, ShareTestByVersion) {
  const std::pair<uint16_t, int16_t> cases[] = {
      {0x0200, 0}, {0x0300, 0}, {0x0309, 0}, {0x030A, 1}, {0x031E, 1}, {0x0400, 1}, {0x0500, 1}, {0x0616, 1},
  };
  for (const auto& [version, dosshare] : cases) {
    env.set_version(version);
    int opens = env.calls(Call::Open), locks = env.calls(Call::Lock), removes = env.calls(Call::Remove);
    voran::DOSSHARE = 7;
    EXPECT_TRUE(voran::IS_SHARE_LOADED());
    EXPECT_EQ(voran::DOSSHARE, dosshare) << std::hex << version;
    EXPECT_EQ(env.calls(Call::Open) - opens, dosshare) << std::hex << version;  // no probe below 3.10
    EXPECT_EQ(env.calls(Call::Lock) - locks, dosshare);
    EXPECT_EQ(env.calls(Call::Remove) - removes, dosshare);
    EXPECT_FALSE(std::filesystem::exists(probe()));
  }
  EXPECT_EQ(env.calls(Call::Unlock), 5);  // the trial lock is released at once
  EXPECT_EQ(env.out, "");
}

TEST_F(LogTest, ShareTestWithoutLocking) {
  // The trial lock refused: locking stays off, the probe is deleted.
  env.fail(Call::Lock, 1, dos::ERR_INVAL);
  EXPECT_TRUE(voran::IS_SHARE_LOADED());
  EXPECT_EQ(voran::DOSSHARE, 0);
  EXPECT_EQ(env.calls(Call::Remove), 1);
  EXPECT_FALSE(std::filesystem::exists(probe()));

  // The probe cannot be created (a current directory that cannot be
  // written): that tells nothing of the locks, and says so; nothing is
  // deleted.
  env.fail(Call::Open, 1, dos::ERR_ACCES);
  EXPECT_FALSE(voran::IS_SHARE_LOADED());
  EXPECT_EQ(dos::last_error(), dos::ERR_ACCES);
  EXPECT_EQ(voran::DOSSHARE, 0);
  EXPECT_EQ(env.calls(Call::Lock), 1);
  EXPECT_EQ(env.calls(Call::Remove), 1);
  EXPECT_EQ(env.out, "");
}

// Another node running in the same directory holds its trial lock on the
// probe: the probe cannot be emptied, which shows the locks work.
TEST_F(LogTest, ShareTestMeetingAnotherNodesProbe) {
  write_file(probe(), "");
  dos::Handle other = dos::open(voran::SHARE_TEST, RW);
  ASSERT_EQ(dos::lock(other, 0, WHOLE), 0);
  EXPECT_TRUE(voran::IS_SHARE_LOADED());
  EXPECT_EQ(voran::DOSSHARE, 1);
  EXPECT_TRUE(std::filesystem::exists(probe()));  // the other node's to delete
  dos::close(other);
}

#if defined(__linux__)  // making a symbolic link takes a privilege on Windows
TEST_F(LogTest, ShareTestNeverFollowsALink) {
  write_file(dir.file("victim"), "precious");
  std::filesystem::create_symlink(dir.file("victim"), probe());
  EXPECT_FALSE(voran::IS_SHARE_LOADED());
  EXPECT_EQ(voran::DOSSHARE, 0);
  EXPECT_EQ(read_file(dir.file("victim")), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(probe()));
  EXPECT_EQ(env.calls(Call::Remove), 0);
}
#endif

TEST_F(LogTest, LockingOffReturnsAtOnce) {
  voran::DOSSHARE = 0;
  EXPECT_EQ(voran::LOCKFILE(1234, 0, WHOLE, "X"), 0);
  EXPECT_EQ(voran::UNLOCKFILE(1234, 0, WHOLE, "X"), 0);
  EXPECT_EQ(env.calls(Call::Lock) + env.calls(Call::Unlock), 0);
  EXPECT_EQ(env.delay_calls(), 0);
  EXPECT_EQ(env.now_ms(), 0u);
  EXPECT_EQ(env.out, "");
}

// 21 attempts, with a pause of at least 9 ticks before each of the last 20.
void expect_retry_rhythm(const std::vector<int32_t>& ticks) {
  ASSERT_EQ(ticks.size(), 21u);
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 9) << i;
}

TEST_F(LogTest, LockRefusedEveryTimeGivesUpAfter21Attempts) {
  write_file(log(), "");
  dos::Handle holder = dos::open("VORAN.LOG", RW);
  dos::Handle mine = dos::open("VORAN.LOG", RW);
  ASSERT_GT(holder, 0);
  ASSERT_GT(mine, 0);
  ASSERT_EQ(dos::lock(holder, 0, WHOLE), 0);  // another handle holds the whole file
  env.attempt_ticks.clear();
  int locks = env.calls(Call::Lock);
  voran::DOSSHARE = 1;

  EXPECT_EQ(voran::LOCKFILE(mine, 0, WHOLE, "C:\\GT\\VORAN.LOG"), -1);
  EXPECT_EQ(env.calls(Call::Lock) - locks, 21);
  EXPECT_EQ(env.delay_calls(), 20);
  expect_retry_rhythm(env.attempt_ticks);
  EXPECT_EQ(env.out, error_line("Unable to LOCK and Update =>", "C:\\GT\\VORAN.LOG"));
  dos::close(mine);
  dos::close(holder);
}

TEST_F(LogTest, LockGrantedOnTheLastAttemptIsSilent) {
  voran::DOSSHARE = 1;
  write_file(log(), "");
  dos::Handle h = dos::open("VORAN.LOG", RW);
  env.attempt_ticks.clear();
  env.fail(Call::Lock, 1, dos::ERR_LOCKED, 20);
  EXPECT_EQ(voran::LOCKFILE(h, 0, WHOLE, "VORAN.LOG"), 0);
  expect_retry_rhythm(env.attempt_ticks);
  EXPECT_EQ(env.out, "");
  EXPECT_FALSE(lockable("VORAN.LOG"));  // really locked now
  dos::close(h);
}

TEST_F(LogTest, UnlockRefusedEveryTimeGivesUpAfter21Attempts) {
  voran::DOSSHARE = 1;
  env.fail(Call::Unlock, 1, dos::ERR_LOCKED, -1);
  EXPECT_EQ(voran::UNLOCKFILE(99, 0, WHOLE, "D:\\LOG\\VORAN.LOG"), -1);
  EXPECT_EQ(env.calls(Call::Unlock), 21);
  expect_retry_rhythm(env.attempt_ticks);
  EXPECT_EQ(env.out, error_line("Unable to UNLOCK =>", "D:\\LOG\\VORAN.LOG"));
}

TEST_F(LogTest, LockingTurnedOffBetweenAttemptsStopsTheLoop) {
  voran::DOSSHARE = 1;
  env.fail(Call::Lock, 1, dos::ERR_LOCKED, -1);
  int attempts = 0;
  env.before_lock = [&attempts] {
    if (++attempts == 2) voran::DOSSHARE = 0;
  };
  EXPECT_EQ(voran::LOCKFILE(99, 0, WHOLE, "X"), 0);
  EXPECT_EQ(env.calls(Call::Lock), 2);
  EXPECT_EQ(env.out, "");
}

TEST_F(LogTest, WaitTicks) {
  for (int16_t n : {-5, 0, 1, 9, 100, 32767}) {
    int delays = env.delay_calls();
    int32_t start = dos::ticks();
    voran::WAIT_TICKS(n);
    int32_t waited = dos::ticks() - start;
    if (n <= 0) {
      EXPECT_EQ(env.delay_calls(), delays) << n;
      EXPECT_EQ(waited, 0) << n;
    } else {
      EXPECT_GE(waited, n) << n;
      EXPECT_LE(waited, n + 1) << n;
    }
  }
  // Across the wrap of the 32-bit tick count the wait is the same.
  env.advance_ms(static_cast<uint64_t>(INT32_MAX - 3) * 10000 / 182);
  int32_t start = dos::ticks();
  voran::WAIT_TICKS(9);
  int32_t waited = static_cast<int32_t>(static_cast<uint32_t>(dos::ticks()) - static_cast<uint32_t>(start));
  EXPECT_GE(waited, 9);
  EXPECT_LE(waited, 10);
}

TEST_F(LogTest, AppendsUnderTheLock) {
  voran::DOSSHARE = 1;
  std::filesystem::create_directories(dir.file("c/gt/logs"));
  prepare("C:\\GT\\LOGS\\VORAN.LOG", LINE1);
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), -1);
  EXPECT_EQ(read_file(dir.file("c/gt/logs/VORAN.LOG")), LINE1);  // created; begins with a line feed

  voran::set_text(voran::LOGLINE, LINE2);
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), -1);
  std::string bytes = read_file(dir.file("c/gt/logs/VORAN.LOG"));
  EXPECT_EQ(bytes, std::string(LINE1) + LINE2);
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(voran::BUFSIZE, static_cast<int16_t>(std::strlen(LINE2)));
  EXPECT_EQ(env.calls(Call::Lock), 2);
  EXPECT_EQ(env.calls(Call::Unlock), 2);
  EXPECT_EQ(env.calls(Call::Open), env.calls(Call::Close));
  EXPECT_EQ(env.out, "");

  // An ordinary file that every node can read and write.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("c/gt/logs/VORAN.LOG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

#if defined(__linux__)  // Windows files have no permission bits
// Created readable and writable by all, less the umask, whatever umask
// the suite happens to run under.
TEST_F(LogTest, NewLogModeIsReadWriteLessTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{027}}) {
    std::filesystem::remove(log());
    prepare("VORAN.LOG", LINE1);
    mode_t saved = ::umask(mask);
    int code = code_of(voran::WRITE_LOG_LINE);
    ::umask(saved);
    EXPECT_EQ(code, -1);
    struct stat st;
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << std::oct << mask;
  }
}
#endif

// While the line is written, another node can lock no byte of the file
// from its start to 0x7FFFFFFE, past its end (where the append lands)
// included; the byte after that range stays free.
TEST_F(LogTest, TheLockCoversTheAppend) {
  voran::DOSSHARE = 1;
  write_file(log(), "\nEARLIER");
  prepare("VORAN.LOG", LINE1);
  std::vector<bool> refused;
  {
    voran_test::Hooks hooks;
    hooks.before_write = [&](dos::Handle) {
      dos::Handle other = dos::open("VORAN.LOG", RW);
      for (uint32_t at : {0u, 8u, 0x7FFFFFFEu, 0x7FFFFFFFu}) refused.push_back(dos::lock(other, at, 1) != 0);
      dos::close(other);
    };
    EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), -1);
  }
  EXPECT_EQ(refused, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(read_file(log()), std::string("\nEARLIER") + LINE1);
  EXPECT_TRUE(lockable("VORAN.LOG"));  // released afterwards
}

TEST_F(LogTest, AppendLandsAfterWhatAnotherNodeAppendedMeanwhile) {
  voran::DOSSHARE = 1;
  write_file(log(), "\nEARLIER");
  prepare("VORAN.LOG", LINE1);
  env.before_lock = [this] {
    std::ofstream(log(), std::ios::binary | std::ios::app) << "\nOTHER NODE";
  };
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), -1);
  EXPECT_EQ(read_file(log()), std::string("\nEARLIER\nOTHER NODE") + LINE1);
}

TEST_F(LogTest, LockingOffStillAppends) {
  voran::DOSSHARE = 0;
  prepare("VORAN.LOG", LINE1);
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), -1);
  EXPECT_EQ(read_file(log()), LINE1);
  EXPECT_EQ(env.calls(Call::Lock) + env.calls(Call::Unlock), 0);
}

TEST_F(LogTest, MissingLogDirectory) {
  voran::DOSSHARE = 1;
  prepare("C:\\NOPE\\VORAN.LOG", LINE1);
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), 99);
  EXPECT_EQ(env.out, error_line("Can not open =>", "C:\\NOPE\\VORAN.LOG"));
  EXPECT_EQ(env.calls(Call::Lock), 0);
}

TEST_F(LogTest, LockHeldElsewhereLeavesTheLogUnwritten) {
  voran::DOSSHARE = 1;
  write_file(log(), "\nEARLIER");
  dos::Handle holder = dos::open("VORAN.LOG", RW);
  ASSERT_EQ(dos::lock(holder, 0, WHOLE), 0);
  env.attempt_ticks.clear();
  prepare("VORAN.LOG", LINE1);
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), 99);
  EXPECT_EQ(env.out, error_line("Unable to LOCK and Update =>", "VORAN.LOG"));
  expect_retry_rhythm(env.attempt_ticks);
  EXPECT_EQ(env.calls(Call::Write), 0);
  EXPECT_EQ(env.calls(Call::Close), 1);  // the log's handle
  dos::close(holder);
  EXPECT_EQ(read_file(log()), "\nEARLIER");
}

// A write that fails or falls short, or a sync of the line that fails, is
// reported, and the run ends with 99 after the lock is released and the log
// closed. A line that went out short is cut back off under the lock, so the
// log holds whole lines only; a line written whole whose sync failed stays.
TEST_F(LogTest, WriteFailuresAreReported) {
  const std::string unable = refusal("Unable to write the log line to VORAN.LOG");
  const std::string earlier = "\nEARLIER";
  struct Case {
    int short_bytes;  // -1: the write fails outright; -2: its sync fails; -3: its directory's; -4: the length
    std::string left;
    std::string cause;  // on standard error, after the log's host path
  };
  for (const Case& c : {Case{-1, earlier, "I/O error"}, Case{0, earlier, "No space left on device"},
                        Case{5, earlier, "No space left on device"}, Case{-2, earlier + LINE1, "I/O error"},
                        Case{-3, earlier + LINE1, "I/O error"}, Case{-4, earlier, "I/O error"}}) {
    testing_support::FakeEnv fresh;  // counts from zero for each case
    voran::DOSSHARE = 1;
    write_file(log(), earlier);
    prepare("VORAN.LOG", LINE1);
    if (c.short_bytes == -1) fresh.fail(Call::Write, 1);
    else if (c.short_bytes == -2) fresh.fail(Call::Sync, 1);
    else if (c.short_bytes == -3) fresh.fail(Call::SyncDir, 1);
    else if (c.short_bytes == -4) fresh.fail(Call::Length, 1);
    else fresh.short_write(1, static_cast<uint32_t>(c.short_bytes));
    EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), 99) << c.short_bytes;
    EXPECT_EQ(fresh.out, unable);
    EXPECT_EQ(read_file(log()), c.left) << c.short_bytes;
    EXPECT_EQ(fresh.console, "VORAN.LOG is " + log() + ": " + c.cause + "\n") << c.short_bytes;
    EXPECT_EQ(fresh.calls(Call::Unlock), 1);
    EXPECT_EQ(fresh.calls(Call::Close), 1);
    EXPECT_TRUE(lockable("VORAN.LOG"));
  }
}

// With locking off, a torn line is cut off only while the log ends in it:
// a line another node appended after it is never cut away.
TEST_F(LogTest, TornLineWithoutTheLockIsCutOnlyWhileItEndsTheLog) {
  voran::DOSSHARE = 0;
  for (bool other_appends : {false, true}) {
    write_file(log(), "\nEARLIER");
    prepare("VORAN.LOG", LINE1);
    env.short_write(1, 5);
    voran_test::Hooks hooks;
    if (other_appends) {
      hooks.after_write = [this] { std::ofstream(log(), std::ios::binary | std::ios::app) << "\nOTHER"; };
    }
    EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), 99);
    std::string torn = "\nEARLIER" + std::string(LINE1).substr(0, 5);
    EXPECT_EQ(read_file(log()), other_appends ? torn + "\nOTHER" : "\nEARLIER");
    EXPECT_EQ(env.console.find("torn line") != std::string::npos, other_appends) << env.console;
    env.console.clear();
  }
}

TEST_F(LogTest, UnlockRefusedEndsTheRunWithTheLineWritten) {
  voran::DOSSHARE = 1;
  prepare("VORAN.LOG", LINE1);
  env.fail(Call::Unlock, 1, dos::ERR_LOCKED, -1);
  EXPECT_EQ(code_of(voran::WRITE_LOG_LINE), 99);
  EXPECT_EQ(env.out, error_line("Unable to UNLOCK =>", "VORAN.LOG"));
  EXPECT_EQ(env.calls(Call::Unlock), 21);
  EXPECT_EQ(env.calls(Call::Close), 1);
  EXPECT_EQ(read_file(log()), LINE1);
  EXPECT_TRUE(lockable("VORAN.LOG"));  // closing the handle dropped its lock
}

}  // namespace
