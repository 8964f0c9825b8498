// SHARE-style byte-range locks: between two handles of one process and
// between two processes, including the refusal of reads and writes of a
// range locked elsewhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/dos_common.h"
#include "tests/support/child.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::Child;
using testing_support::FakeEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

constexpr unsigned RW = dos::OPEN_READWRITE | dos::OPEN_DENYNONE;
constexpr uint32_t WHOLE = 0x7FFFFFFF;

// "result/error" of a call, for compact expectations.
std::string outcome(int32_t result) {
  return std::to_string(result) + "/" + std::to_string(result < 0 ? dos::last_error() : 0);
}

// What another handle (in whatever process runs it) can do to a file whose
// bytes 100..199 are locked elsewhere: lock, read and write in and out of
// that range. A refused transfer must move neither data nor the position.
std::string probe_from_other_handle(const char* path) {
  dos::Handle h = dos::open(path, RW);
  if (h < 5) return "open failed";
  std::string r;
  char buf[16] = "untouched";
  r += "lock:" + outcome(dos::lock(h, 150, 10));
  r += " lock_edge:" + outcome(dos::lock(h, 199, 1));
  dos::seek(h, 95, dos::SEEK_FROM_START);
  r += " read:" + outcome(dos::read(h, buf, 10));
  r += " buf:" + std::string(buf);
  r += " pos:" + std::to_string(dos::seek(h, 0, dos::SEEK_FROM_CURRENT));
  dos::seek(h, 199, dos::SEEK_FROM_START);
  r += " write:" + outcome(dos::write(h, "XXXX", 4));
  dos::seek(h, 0, dos::SEEK_FROM_START);
  r += " free_read:" + outcome(dos::read(h, buf, 10));
  dos::seek(h, 200, dos::SEEK_FROM_START);
  r += " free_write:" + outcome(dos::write(h, "free", 4));
  r += " free_lock:" + outcome(dos::lock(h, 200, 10));
  dos::unlock(h, 200, 10);
  dos::close(h);
  return r;
}

const char* const REFUSED =
    "lock:-1/36 lock_edge:-1/36 read:-1/36 buf:untouched pos:95 write:-1/36 "
    "free_read:10/0 free_write:4/0 free_lock:0/0";

// The child bodies: each sees the test's directory (its first argument)
// as drive T:, as the fixture does, and tells the parent what it found.
struct DriveT {
  explicit DriveT(const std::vector<std::string>& args) { fake.set_var("DOS_DRIVE_T", args.at(0)); }
  FakeEnv fake;
};

CHILD_BODY(probe_other_handle) {
  DriveT drive(args);
  testing_support::tell_parent(probe_from_other_handle("T:\\USER.CTL"));
  return 0;
}

CHILD_BODY(lock_and_read) {
  DriveT drive(args);
  dos::Handle h = dos::open("T:\\USER.CTL", RW);
  char buf[4];
  std::string r = "lock:" + outcome(dos::lock(h, 150, 10));
  dos::seek(h, 150, dos::SEEK_FROM_START);
  r += " read:" + outcome(dos::read(h, buf, 4));
  testing_support::tell_parent(r);
  return 0;
}

CHILD_BODY(lock_whole_and_append) {
  DriveT drive(args);
  dos::Handle h = dos::open("T:\\USER.CTL", RW | dos::OPEN_APPEND);
  std::string r = "lock:" + outcome(dos::lock(h, 0, WHOLE));
  r += " append:" + outcome(dos::write(h, "late", 4));
  testing_support::tell_parent(r);
  return 0;
}

CHILD_BODY(lock_one_byte) {
  DriveT drive(args);
  dos::Handle h = dos::open("T:\\USER.CTL", RW);
  testing_support::tell_parent(outcome(dos::lock(h, 5, 1)));
  return 0;
}

CHILD_BODY(open_to_empty) {
  DriveT drive(args);
  testing_support::tell_parent(outcome(dos::open("T:\\USER.CTL", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_TRUNC)));
  return 0;
}

// Holds bytes [args[1], args[1] + args[2]) of T:\USER.CTL locked, says
// "y" once it does ("n" when it cannot), until the parent lets it go.
CHILD_BODY(hold_lock) {
  DriveT drive(args);
  dos::Handle h = dos::open("T:\\USER.CTL", RW);
  bool held = dos::lock(h, static_cast<uint32_t>(std::stoul(args.at(1))), static_cast<uint32_t>(std::stoul(args.at(2)))) == 0;
  testing_support::tell_parent(held ? "y" : "n");
  testing_support::wait_for_parent();
  return 0;
}

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set_var("DOS_DRIVE_T", dir.path());
    write_file(dir.file("USER.CTL"), std::string(300, '.'));
  }

  // What the body named tells, run in another process.
  std::string in_child(const std::string& body) {
    Child c = Child::body(body, {dir.path()});
    std::string told = c.read_all();
    int code = c.wait();
    if (code != 0) return body + " ended with " + std::to_string(code);
    return told.empty() ? told : told.substr(0, told.size() - 1);
  }

  TempDir dir;
  FakeEnv fake;
};

TEST_F(LocksTest, AnotherHandleInTheSameProcessIsRefused) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 100, 100), 0);
  EXPECT_EQ(probe_from_other_handle("T:\\USER.CTL"), REFUSED);
  EXPECT_EQ(read_file(dir.file("USER.CTL")).substr(195, 15), std::string(5, '.') + "free" + std::string(6, '.'));
  EXPECT_EQ(dos::close(a), 0);
}

#if defined(__linux__)  // what Windows does with a transfer of no bytes in a locked range is the system's
// A transfer of no bytes touches none: no lock refuses it.
TEST_F(LocksTest, ATransferOfNoBytesIsRefusedByNoLock) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW), b = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_GE(b, 5);
  ASSERT_EQ(dos::lock(a, 100, 100), 0);
  ASSERT_EQ(dos::seek(b, 150, dos::SEEK_FROM_START), 150);
  char buf[1];
  EXPECT_EQ(dos::read(b, buf, 0), 0);
  EXPECT_EQ(dos::write(b, buf, 0), 0);
  EXPECT_EQ(dos::close(b), 0);
  EXPECT_EQ(dos::close(a), 0);
}
#endif

TEST_F(LocksTest, AnotherProcessIsRefusedItsLockItsReadAndItsWrite) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 100, 100), 0);
  EXPECT_EQ(in_child("probe_other_handle"), REFUSED);

  // Released, the other process gets the range.
  ASSERT_EQ(dos::unlock(a, 100, 100), 0);
  EXPECT_EQ(in_child("lock_and_read"), "lock:0/0 read:4/0");
  EXPECT_EQ(dos::close(a), 0);
}

TEST_F(LocksTest, TheLockingHandleItselfIsNeverRefused) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 0, WHOLE), 0);
  char buf[8];
  EXPECT_EQ(dos::seek(a, 100, dos::SEEK_FROM_START), 100);
  EXPECT_EQ(dos::read(a, buf, 8), 8);
  EXPECT_EQ(dos::write(a, "own", 3), 3);
  EXPECT_EQ(dos::unlock(a, 0, WHOLE), 0);
  EXPECT_EQ(dos::close(a), 0);
}

// Another process that holds bytes [offset, offset + length) of
// T:\USER.CTL locked for as long as the object lives.
class HeldElsewhere {
 public:
  HeldElsewhere(const TempDir& dir, uint32_t offset, uint32_t length)
      : child_(Child::body("hold_lock", {dir.path(), std::to_string(offset), std::to_string(length)})),
        held_(child_.read_line() == "y") {}
  ~HeldElsewhere() { child_.wait(); }
  bool held() const { return held_; }

 private:
  Child child_;
  bool held_;
};

// A handle's transfer asks the kernel nothing over a range it holds itself,
// so what it no longer holds must be asked about again: the middle it
// unlocked, and everything once its handle number is given to a new open.
TEST_F(LocksTest, ARangeTheHandleNoLongerHoldsIsAskedAboutAgain) {
  char buf[20] = {};
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 0, 300), 0);
  ASSERT_EQ(dos::unlock(a, 100, 100), 0);
  {
    HeldElsewhere other(dir, 150, 10);
    ASSERT_TRUE(other.held());
    dos::seek(a, 140, dos::SEEK_FROM_START);
    EXPECT_EQ(outcome(dos::read(a, buf, 20)), "-1/36");
    dos::seek(a, 250, dos::SEEK_FROM_START);
    EXPECT_EQ(outcome(dos::read(a, buf, 20)), "20/0");  // still its own
  }
  ASSERT_EQ(dos::lock(a, 0, 300), 0);
  ASSERT_EQ(dos::close(a), 0);
  HeldElsewhere other(dir, 150, 10);
  ASSERT_TRUE(other.held());
  dos::Handle b = dos::open("T:\\USER.CTL", RW);
  ASSERT_EQ(b, a);  // the number is given out again
  dos::seek(b, 140, dos::SEEK_FROM_START);
  EXPECT_EQ(outcome(dos::write(b, buf, 20)), "-1/36");
  EXPECT_EQ(dos::close(b), 0);
}

TEST_F(LocksTest, WholeFileLockCoversAppendsPastTheEnd) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 0, WHOLE), 0);
  EXPECT_EQ(in_child("lock_whole_and_append"), "lock:-1/36 append:-1/36");
  EXPECT_EQ(dos::file_length(a), 300);
  EXPECT_EQ(dos::close(a), 0);
}

// An append lands at the end of the file, wherever the handle stands: a lock
// held elsewhere at the end refuses it, one at the start does not.
TEST_F(LocksTest, AppendAsksAboutTheEndOfTheFile) {
  struct Case { uint32_t offset; const char* result; int32_t length_after; };
  for (Case c : {Case{0, "4/0", 304}, Case{300, "-1/36", 300}}) {
    write_file(dir.file("USER.CTL"), std::string(300, '.'));
    HeldElsewhere other(dir, c.offset, 10);
    ASSERT_TRUE(other.held());
    dos::Handle h = dos::open("T:\\USER.CTL", RW | dos::OPEN_APPEND);
    ASSERT_GE(h, 5);
    ASSERT_EQ(dos::seek(h, 0, dos::SEEK_FROM_START), 0);
    EXPECT_EQ(outcome(dos::write(h, "late", 4)), c.result) << c.offset;
    EXPECT_EQ(dos::file_length(h), c.length_after) << c.offset;
    EXPECT_EQ(dos::close(h), 0);
  }
}

TEST_F(LocksTest, ClosingAnotherHandleOfTheFileKeepsTheLock) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 0, 10), 0);
  dos::Handle b = dos::open("T:\\user.ctl", RW);
  ASSERT_GE(b, 5);
  EXPECT_EQ(dos::close(b), 0);
  EXPECT_EQ(in_child("lock_one_byte"), "-1/36");
  dos::Handle c = dos::open("T:\\USER.CTL", RW);
  EXPECT_EQ(outcome(dos::lock(c, 5, 1)), "-1/36");
  // Closing the locking handle itself releases its locks.
  EXPECT_EQ(dos::close(a), 0);
  EXPECT_EQ(outcome(dos::lock(c, 5, 1)), "0/0");
  EXPECT_EQ(dos::close(c), 0);
}

TEST_F(LocksTest, ReadOnlyHandleLockStillKeepsOthersOut) {
  dos::Handle a = dos::open("T:\\USER.CTL", dos::OPEN_READ);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 100, 100), 0);
  EXPECT_EQ(in_child("probe_other_handle"), REFUSED);
  EXPECT_EQ(dos::close(a), 0);
}

TEST_F(LocksTest, EmptyingAFileLockedElsewhereIsRefused) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  ASSERT_EQ(dos::lock(a, 0, 176), 0);
  EXPECT_EQ(in_child("open_to_empty"), "-1/36");
  EXPECT_EQ(dos::file_length(a), 300);
  ASSERT_EQ(dos::unlock(a, 0, 176), 0);
  dos::Handle b = dos::open("T:\\USER.CTL", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_TRUNC);
  EXPECT_GE(b, 5);
  EXPECT_EQ(dos::file_length(a), 0);
  EXPECT_EQ(dos::close(b), 0);
  EXPECT_EQ(dos::close(a), 0);
}

// Two checkers at once: read-only handles sharing a lock each read under
// it; a writer stays refused. (Asking whether another handle locks the
// range would name the other reader's shared lock, and on a network client
// even the handle's own.)
TEST_F(LocksTest, ReadersSharingALockEachReadUnderIt) {
  dos::Handle a = dos::open("T:\\USER.CTL", dos::OPEN_READ);
  dos::Handle b = dos::open("T:\\USER.CTL", dos::OPEN_READ);
  dos::Handle w = dos::open("T:\\USER.CTL", RW);
  ASSERT_EQ(dos::lock(a, 0, 176), 0);
  ASSERT_EQ(dos::lock(b, 0, 176), 0);
  char buf[176];
  EXPECT_EQ(dos::read(a, buf, sizeof buf), 176);
  EXPECT_EQ(dos::read(b, buf, sizeof buf), 176);
  EXPECT_EQ(outcome(dos::write(w, buf, 10)), "-1/36");
  EXPECT_EQ(outcome(dos::lock(w, 0, 176)), "-1/36");
  for (dos::Handle h : {a, b, w}) dos::close(h);
}

TEST_F(LocksTest, ZeroLengthIsInvalid) {
  dos::Handle a = dos::open("T:\\USER.CTL", RW);
  ASSERT_GE(a, 5);
  EXPECT_EQ(outcome(dos::lock(a, 0, 0)), "-1/22");
  EXPECT_EQ(dos::close(a), 0);
}

}  // namespace

namespace own_locks {

// The questions asked, and a system that answers like an SMB client: any
// range touching the asker's own lock is "locked", as is other_'s range.
struct Answers {
  std::vector<std::pair<int64_t, int64_t>> own, other, asked;
};
Answers answers;

bool overlaps(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t start, int64_t length) {
  for (const auto& r : ranges) {
    if (r.first < (length == 0 ? INT64_MAX : start + length) && start < r.second) return true;
  }
  return false;
}

bool ask(dos::Handle, int64_t start, int64_t length, bool) {
  answers.asked.emplace_back(start, length);
  return overlaps(answers.own, start, length) || overlaps(answers.other, start, length);
}

}  // namespace own_locks

// A handle's own locks never refuse its transfers, whatever the system
// answers about them: only the parts it does not hold are asked about.
TEST(OwnLocksTest, OnlyThePartsAHandleDoesNotHoldAreAskedAbout) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* what;
    Ranges own, other;
    int64_t start, length;
    bool refused;
    Ranges asked;  // (start, length)
  };
  const Case cases[] = {
      {"wholly under its own lock", {{0, 176}}, {}, 0, 176, false, {}},
      {"its lock and the record after", {{0, 176}}, {}, 0, 352, false, {{176, 176}}},
      {"another's lock after its own", {{0, 176}}, {{300, 310}}, 0, 352, true, {{176, 176}}},
      {"between two of its locks", {{100, 106}, {0, 6}}, {}, 0, 200, false, {{6, 94}, {106, 94}}},
      {"to the end of the file", {{0, 176}}, {}, 0, 0, false, {{176, 0}}},
      {"past its lock", {{0, 176}}, {}, 300, 10, false, {{300, 10}}},
      {"no lock of its own", {}, {{0, 6}}, 0, 10, true, {{0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dos::internal::OpenFile f;
    f.held = c.own;
    own_locks::answers = {c.own, c.other, {}};
    EXPECT_EQ(dos::internal::locked_by_others(5, f, c.start, c.length, false, own_locks::ask), c.refused);
    EXPECT_EQ(own_locks::answers.asked, c.asked);
  }
}
