// The shared test double: its clock, its counters and its faults.

#include <gtest/gtest.h>

#include <string>

#include "dos/dos.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;
using testing_support::write_file;
using Call = FakeEnv::Call;

// Exercises the fake environment through the ordinary dos calls: a fake becomes the current
// environment while it lives, answers with its overrides and records what was asked of it. Its
// clock stands still until a pause or an explicit advance moves it, so the expected tick counts
// are exact. Faults are armed by call kind and position, and transfers they do not touch still
// reach real files in a temporary directory.
TEST(FakeEnvTest, ClockAdvancesByPausesOnly) {
  FakeEnv fake;
  EXPECT_EQ(dos::ticks(), 0);
  dos::delay_ms(0);
  dos::sleep_s(0);
  // A pause of zero is not counted as a call.
  EXPECT_EQ(fake.delay_calls(), 0);
  EXPECT_EQ(fake.sleep_calls(), 0);
  for (int i = 0; i < 20; ++i) dos::delay_ms(500);
  EXPECT_EQ(fake.delay_calls(), 20);
  EXPECT_EQ(fake.delayed_ms(), 10000u);
  // At 18.2 ticks a second, 10000 ms make exactly 182 ticks.
  EXPECT_EQ(dos::ticks(), 182);
  dos::sleep_s(2);
  EXPECT_EQ(fake.sleep_calls(), 1);
  EXPECT_EQ(fake.now_ms(), 12000u);
  EXPECT_EQ(fake.delayed_ms(), 10000u);
  fake.advance_ms(54);  // 12054 ms: 219.38 ticks, rounded down
  EXPECT_EQ(dos::ticks(), 219);
}

TEST(FakeEnvTest, OverridesAndCapturesAndRestores) {
  dos::Env* before = dos::env();
  {
    FakeEnv outer;
    outer.set_version(0x0300);
    outer.set_time(1234);
    outer.set_var("VORAN_TEST_VAR", "x");
    outer.unset_var("PATH");
    EXPECT_EQ(dos::version(), 0x0300);
    EXPECT_EQ(dos::time_now(), 1234);
    EXPECT_STREQ(dos::getenv("VORAN_TEST_VAR"), "x");
    EXPECT_EQ(dos::getenv("PATH"), nullptr);
    {
      FakeEnv inner;  // stacks on outer: outer's overrides show through
      EXPECT_EQ(dos::env(), &inner);
      EXPECT_EQ(dos::version(), 0x0300);
      dos::print("out");
      dos::console_print("con");
      dos::clear_screen();
      EXPECT_EQ(inner.out, "out");
      EXPECT_EQ(inner.console, "con");
      EXPECT_EQ(inner.clear_screen_calls, 1);
      // Output goes to the innermost fake alone, although overrides are looked up through it to
      // the outer one.
      EXPECT_EQ(outer.out, "");
    }
    EXPECT_EQ(dos::env(), &outer);
  }
  EXPECT_EQ(dos::env(), before);
  EXPECT_EQ(dos::version(), 0x070A);
}

TEST(FakeEnvTest, FaultOnTheNthCallCountedFromNow) {
  TempDir dir;
  write_file(dir.file("A.DAT"), "abc");
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", dir.path());
  dos::Handle h = dos::open("T:\\A.DAT", dos::OPEN_READ);
  ASSERT_GE(h, 5);
  char buf[4];
  EXPECT_EQ(dos::read(h, buf, 1), 1);  // before the fault is set: not counted toward it

  // The second read from here fails, and so does the one after it; the fourth goes through again.
  fake.fail(Call::Read, 2, dos::ERR_LOCKED, 2);
  EXPECT_EQ(dos::read(h, buf, 1), 1);
  EXPECT_EQ(dos::read(h, buf, 1), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_LOCKED);
  EXPECT_EQ(dos::read(h, buf, 1), -1);
  EXPECT_EQ(dos::read(h, buf, 1), 1);  // the failed calls never reached the file
  EXPECT_EQ(buf[0], 'c');
  // Refused reads count too: one before the fault was set, then two that succeeded and two that
  // failed.
  EXPECT_EQ(fake.calls(Call::Read), 5);

  // A count of -1 keeps the fault in force until a position of 0 clears it.
  fake.fail(Call::Seek, 1, dos::ERR_IO, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_START), -1);
  fake.fail(Call::Seek, 0);
  EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_START), 0);
  EXPECT_EQ(dos::close(h), 0);

  fake.fail(Call::Open, 1, dos::ERR_MFILE);
  EXPECT_EQ(dos::open("T:\\A.DAT", dos::OPEN_READ), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_MFILE);
}

TEST(FakeEnvTest, ShortWriteOnTheNthWrite) {
  TempDir dir;
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", dir.path());
  dos::Handle h = dos::open("T:\\B.DAT", dos::OPEN_WRITE | dos::OPEN_CREATE);
  ASSERT_GE(h, 5);
  fake.short_write(2, 3);
  EXPECT_EQ(dos::write(h, "hello", 5), 5);
  // A short write returns the bytes stored, not -1, yet still sets the error number.
  EXPECT_EQ(dos::write(h, "world", 5), 3);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOSPC);
  EXPECT_EQ(dos::write(h, "!", 1), 1);
  fake.short_write(1, 0);
  EXPECT_EQ(dos::write(h, "full", 4), 0);
  EXPECT_EQ(dos::close(h), 0);
  // The second write left only "wor" and the last one nothing, so "!" follows directly at offset
  // 8.
  EXPECT_EQ(testing_support::read_file(dir.file("B.DAT")), "hellowor!");
}

}  // namespace
