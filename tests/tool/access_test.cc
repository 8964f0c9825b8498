// How the dram tool reaches its files: lock waits beside another process
// (--wait, --no-wait, the waiting line, all on the fake clock), --read-only,
// and the messages naming the file and the cause when a pair cannot be used.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"
#include "tests/tool/run_tool.h"

namespace {

using dram_fixture::Database;
namespace user = dram_fixture::user;

// Each test starts from a new T:\USER pair holding one caller, JANE DOE, number 17, level T. Tests
// pass a command line through run() and judge it by its exit status and by fake.console. Statuses
// here are 2 for a command line refused as given and 3 for files that cannot be used. hold() takes
// a lock through a second handle, which the destructor closes.
class AccessTest : public dram_testing::DramTest {
 protected:
  AccessTest() {
    Database d(user::SIZE);
    d.add_user({"JANE DOE", 17, 'T'});
    d.write(file("USER"));
  }
  int run(std::initializer_list<std::string> args) { return tool_testing::run_tool(fake, args); }
  // Another handle of a file of the pair locks a range, as another node would.
  void hold(const char* dos_file, uint32_t length) {
    other_ = dos::open(dos_file, dos::OPEN_READWRITE);
    // A failed ASSERT returns from hold() alone, not from the test that called it. other_ then
    // keeps the refused handle, which the destructor passes over.
    ASSERT_GT(other_, 0);
    ASSERT_EQ(dos::lock(other_, 0, length), 0);
  }
  ~AccessTest() override {
    // This runs before the base fixture is torn down. A test that locked nothing still has -1
    // here.
    if (other_ > 0) dos::close(other_);
  }
  dos::Handle other_ = -1;
};

TEST_F(AccessTest, LockHeldElsewhereIsWaitedForAsLongAsAsked) {
  hold("T:\\USER.CTL", 176);
  struct Case {
    std::vector<std::string> options;
    // Expected advance of the fake clock, so the row that waits a day (86400 s, 86400000 ms) takes
    // no real day.
    uint64_t waited_ms;
    std::string console;
  };
  // The waiting line is expected only once a wait goes past one second: the 1 s row has this final
  // message alone, the 3 s row has both.
  const std::string busy = "dram: read T:\\USER: USER.CTL is locked by another process ";
  const std::string waiting = "waiting: USER.CTL is locked by another process\n";
  for (const Case& c : std::vector<Case>{
           {{"--no-wait"}, 0, busy + "(did not wait)\n"},
           {{"--wait", "0"}, 0, busy + "(did not wait)\n"},
           {{"--wait", "1"}, 1000, busy + "(waited 1 s)\n"},  // one second is not past one second
           {{"--wait=3"}, 3000, waiting + busy + "(waited 3 s)\n"},
           {{}, 10000, waiting + busy + "(waited 10 s)\n"},  // the engine's own wait
           {{"--wait", "86400"}, 86400000, waiting + busy + "(waited 86400 s)\n"},  // the longest (86401 is refused)
       }) {
    // The clock runs on from one case to the next, so each case is measured as a difference.
    uint64_t before = fake.delayed_ms();
    std::vector<const char*> argv{"dram", "read", "T:\\USER", "JANE DOE"};
    // The pointers refer to strings owned by the case, which outlives the call. "--wait=3" goes in
    // as one argument, "--wait" "1" as two.
    for (const std::string& o : c.options) argv.push_back(o.c_str());
    // tool_main is called directly here, so the last case's text has to be cleared by hand before
    // the exact comparison.
    fake.console.clear();
    EXPECT_EQ(dram_tool::tool_main(static_cast<int>(argv.size()), argv.data()), 3);
    EXPECT_EQ(fake.delayed_ms() - before, c.waited_ms);
    EXPECT_EQ(fake.console, c.console);
  }
  // Gives back the range hold() took, same offset and length. The read that follows then succeeds
  // without waiting, so the lock alone caused the failures above.
  dos::unlock(other_, 0, 176);
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE", "--no-wait"}), 0);
}

TEST_F(AccessTest, EachCommandGivesUpOnALockInItsOwnName) {
  hold("T:\\USER.CTL", 176);
  for (const char* command : {"check", "stats", "dump", "export"}) {
    EXPECT_EQ(run({command, "T:\\USER", "--no-wait"}), 3) << command;
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording
    // about the wait is left unchecked.
    EXPECT_EQ(fake.console.rfind(std::string("dram: ") + command + " T:\\USER: USER.CTL is locked by another process", 0),
              0u)
        << fake.console;
  }
}

TEST_F(AccessTest, WaitingLineNamesTheIndexWhenItsLockIsHeld) {
  // Six bytes are one index slot. USER.CTL stays free, so the messages must name the index.
  hold("T:\\USER.IDX", 6);
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE", "--wait", "2"}), 3);
  EXPECT_EQ(fake.console,
            "waiting: USER.IDX is locked by another process\n"
            "dram: read T:\\USER: USER.IDX is locked by another process (waited 2 s)\n");
}

TEST_F(AccessTest, WaitOptionsAreCheckedBeforeAnythingIsOpened) {
  for (std::initializer_list<std::string> args : {
           // Only the first element spells out its type: the loop deduces the list's element type
           // from it, and the bare braces after it convert to that.
           std::initializer_list<std::string>{"read", "T:\\USER", "JANE DOE", "--wait", "soon"},
           {"read", "T:\\USER", "JANE DOE", "--wait", "86401"},
           {"read", "T:\\USER", "JANE DOE", "--wait", "5", "--no-wait"},
           {"sample-host", file("host"), "--no-wait"},  // no database to wait for
           {"add", "T:\\USER", "--name", "X Y", "--read-only"},
           {"create", "T:\\NEW", "--read-only", "--kind", "user"},
           {"check", "T:\\USER", "--repair", "--read-only"},
       }) {
    // Counted afresh for each case. An equal count afterwards shows that the refusal came before
    // any file was opened.
    int opens = fake.calls(testing_support::FakeEnv::Call::Open);
    EXPECT_EQ(run(args), 2) << fake.console;
    EXPECT_EQ(fake.calls(testing_support::FakeEnv::Call::Open), opens);
  }
}

// Records the access mode of every open, stacked on the fake.
class OpenModes : public dos::EnvWrapper {
 public:
  // The base is built from the environment current at that moment, before set_env puts this object
  // in front, so target() is the one beneath and not this object. The destructor puts the previous
  // one back, so these objects must be destroyed in reverse order of creation.
  OpenModes() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~OpenModes() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    // The mask drops flags such as create or truncate, so modes can be compared with OPEN_READ
    // directly.
    modes.push_back(flags & dos::OPEN_ACCESS_MASK);
    return target()->open(path, flags, perm);
  }
  std::vector<unsigned> modes;

 private:
  dos::Env* previous_;
};

TEST_F(AccessTest, ReadOnlyOpensEveryFileForReadingOnly) {
  for (std::initializer_list<std::string> args : {
           std::initializer_list<std::string>{"read", "T:\\USER", "JANE DOE", "--read-only"},
           {"dump", "T:\\USER", "--read-only"},
           {"check", "T:\\USER", "--read-only"},
           {"stats", "T:\\USER", "--read-only"},
       }) {
    OpenModes opens;
    EXPECT_EQ(run(args), 0) << fake.console;
    // Without this, a command that made no open through the wrapper would pass the loop below
    // unexamined.
    EXPECT_FALSE(opens.modes.empty());
    for (unsigned mode : opens.modes) EXPECT_EQ(mode, dos::OPEN_READ) << *args.begin();
  }
  OpenModes opens;  // without it, the engine's open asks for reading and writing
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE"}), 0);
  EXPECT_EQ(opens.modes.front(), dos::OPEN_READWRITE);
}

// The pair's files as a host gives them to a user who may read them only:
// an open for writing is refused with EACCES (a test run as root would not
// be refused by the system itself).
class ReadableOnly : public dos::EnvWrapper {
 public:
  ReadableOnly() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~ReadableOnly() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    // Any access bit counts as writing, which relies on OPEN_READ being zero. Create, truncate and
    // append count even when the access mode is read.
    bool writes = (flags & (dos::OPEN_ACCESS_MASK | dos::OPEN_CREATE | dos::OPEN_TRUNC | dos::OPEN_APPEND)) != 0;
    // The prefix ends in a dot and starts at the drive: T:\USER.CTL matches, T:\BK\USER.CTL does
    // not, so a backup can still write its copies.
    if (writes && std::string(path).rfind("T:\\USER.", 0) == 0) {
      // The error must be set as well as -1 returned, since the message takes its "Permission
      // denied" from it.
      dos::set_error(dos::ERR_ACCES);
      return -1;
    }
    return target()->open(path, flags, perm);
  }

 private:
  dos::Env* previous_;
};

TEST_F(AccessTest, FilesThatMayOnlyBeReadAreSaidSoWithTheWayOn) {
  ReadableOnly host;
  auto refused_file = [&](const std::string& extension) {
    return "T:\\USER" + extension + " (" + file("USER" + extension) +
           "): Permission denied (this user may read it but not write it: --read-only opens the files for reading "
           "only, for the commands that change nothing)\n";
  };
  // These four commands are stopped at the index, while recover below is stopped at the data file.
  const std::string refused = refused_file(".IDX");
  ASSERT_EQ(dos::make_dir("T:\\BK"), 0);
  for (std::initializer_list<std::string> args : {
           std::initializer_list<std::string>{"read", "T:\\USER", "JANE DOE"},
           {"set", "T:\\USER", "JANE DOE", "--level", "N"},
           {"backup", "T:\\USER", "T:\\BK\\"},
           {"check", "T:\\USER", "--repair"},
       }) {
    // Even read and backup fail here, because without --read-only they ask for write access. Plain
    // check, further down, succeeds without the option.
    EXPECT_EQ(run(args), 3) << *args.begin();
    EXPECT_EQ(fake.console, "dram: cannot open T:\\USER: " + refused) << *args.begin();
  }
  EXPECT_EQ(run({"recover", "T:\\USER"}), 3);
  EXPECT_EQ(fake.console, "dram: cannot recover T:\\USER: " + refused_file(".CTL"));
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE", "--read-only"}), 0) << fake.console;
  EXPECT_EQ(run({"check", "T:\\USER"}), 0) << fake.console;
  EXPECT_EQ(run({"backup", "T:\\USER", "T:\\BK\\", "--read-only"}), 0) << fake.console;
  EXPECT_EQ(testing_support::read_file(dir.file("BK/USER.CTL")), testing_support::read_file(file("USER.CTL")));
}

// A create that fails says why, and leaves no file behind: a pair there
// already, a missing directory, one the user may not write, a full disk.
TEST_F(AccessTest, CreateThatFailsSaysWhy) {
  using Call = testing_support::FakeEnv::Call;
  struct Case {
    std::string base;
    // Count_ marks a row with no injected failure: its error comes from the paths themselves.
    Call call;
    int err;
    std::string console;
  };
  const std::string ctl = "T:\\NEW.CTL (" + file("NEW.CTL") + ")";
  for (const Case& c : std::vector<Case>{
           {"T:\\USER", Call::Count_, 0, "T:\\USER.CTL (" + file("USER.CTL") + ") exists already"},
           {"T:\\GONE\\NEW", Call::Count_, 0,
            "T:\\GONE\\NEW.CTL: No such file or directory (its directory is missing)"},
           {"T:\\NEW", Call::Open, dos::ERR_ACCES, ctl + ": Permission denied"},
           {"T:\\NEW", Call::Write, dos::ERR_NOSPC, ctl + ": No space left on device"},
       }) {
    SCOPED_TRACE(c.console);
    if (c.call != Call::Count_) fake.fail(c.call, 1, c.err, -1);
    EXPECT_EQ(run({"create", c.base, "--kind", "user"}), 3);
    // The failure is lifted before file_exists and the next case use the environment again.
    if (c.call != Call::Count_) fake.fail(c.call, 0);
    EXPECT_EQ(fake.console, "dram: cannot create " + c.base + ": " + c.console + "\n");
    // The full disk row matters most here: its open is let through and the write fails, so a file
    // already made has to be removed.
    EXPECT_FALSE(dos::file_exists("T:\\NEW.CTL") || dos::file_exists("T:\\NEW.IDX"));
  }
}

TEST_F(AccessTest, MessagesNameTheFileAndTheCause) {
  // 3025 is 504 * 6 + 1, one byte over a whole number of slots. ODD's 6 * 505 bytes divide evenly,
  // so that index gets past the length check and fails on table-size instead.
  testing_support::write_file(file("AREA.IDX"), std::string(3025, '\0'));
  testing_support::write_file(file("AREA.CTL"), std::string(16, '\0'));
  testing_support::write_file(file("ODD.IDX"), std::string(6 * 505, '\0'));
  testing_support::write_file(file("ODD.CTL"), std::string(16, '\0'));
  struct Case {
    std::initializer_list<std::string> args;
    std::string console;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"read", "T:\\GONE\\USER", "JANE DOE"},
            "dram: cannot open T:\\GONE\\USER: T:\\GONE\\USER.IDX: No such file or directory\n"},
           {{"dump", "T:\\AREA", "--kind", "msg"},
            "dram: cannot open T:\\AREA: T:\\AREA.IDX is malformed (index-length): the index is 3025 bytes, not "
            "a whole number of 6-byte slots\n"},
           {{"read", "T:\\ODD", "X", "--number", "1", "--kind", "msg"},
            "dram: cannot open T:\\ODD: T:\\ODD.IDX is malformed (table-size): "},
       }) {
    EXPECT_EQ(run(c.args), 3);
    // Compares only as much as the case spells out; the table-size row stops before the details.
    EXPECT_EQ(fake.console.substr(0, c.console.size()), c.console);
  }
  // 3024 is 504 * 6, so the length complaint is gone and the missing data file is what stats
  // reports.
  testing_support::write_file(file("AREA.IDX"), std::string(3024, '\0'));
  ASSERT_EQ(testing_support::read_file(file("AREA.IDX")).size(), 3024u);
  std::remove(file("AREA.CTL").c_str());
  // The base is given as a host path, so the message shows the path once, without the second form
  // in parentheses that T: names get.
  EXPECT_EQ(run({"stats", file("AREA"), "--kind", "msg"}), 3);
  EXPECT_EQ(fake.console, "dram: cannot read " + file("AREA") + ": " + file("AREA") +
                              ".CTL: No such file or directory\n");


  // A read the system fails is an I/O error with the system's text.
  fake.fail(testing_support::FakeEnv::Call::Read, 2, dos::ERR_IO, -1);
  EXPECT_EQ(run({"read", "T:\\USER", "JANE DOE"}), 3);
  EXPECT_EQ(fake.console, "dram: read T:\\USER: a read or write of the files failed: I/O error\n");
  // Lifted before the last check, which must fail for the missing index and not for a read.
  fake.fail(testing_support::FakeEnv::Call::Read, 0);

  // A lost index, beside its data file: recover makes one.
  std::remove(file("USER.IDX").c_str());
  // The data file is still there, so the message adds the recover hint, which the T:\GONE case
  // above does not have.
  EXPECT_EQ(run({"check", "T:\\USER"}), 3);
  EXPECT_EQ(fake.console, "dram: cannot read T:\\USER: T:\\USER.IDX (" + file("USER.IDX") +
                              "): No such file or directory (dram recover makes a new index from the data file)\n");
}

}  // namespace
