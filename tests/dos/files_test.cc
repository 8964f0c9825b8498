// Files and handles: open flags, handle numbers, errors, transfers, rename,
// links, sync and cutting.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "dos/dos.h"
#include "tests/support/child.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::Child;
using testing_support::FakeEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

// The names in a directory, sorted, separated by spaces.
std::string names_in(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.insert(e.path().filename().string());
  std::string all;
  for (const std::string& n : names) {
    if (!all.empty()) all.push_back(' ');
    all.append(n);
  }
  return all;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.set_var("DOS_DRIVE_T", dir.path()); }

  TempDir dir;
  FakeEnv fake;
};

#if defined(__linux__)
// With descriptors 0 to 4 free, the kernel would hand out 0 first: the
// lowest handle of three opens made so is the exit code, 0 when anything
// was left on the standard devices' numbers.
CHILD_BODY(open_with_standard_devices_closed) {
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  for (int fd = 0; fd < 5; ++fd) ::close(fd);
  int lowest = 255;
  for (int i = 0; i < 3; ++i) {
    dos::Handle h = dos::open("T:\\A.DAT", dos::OPEN_READ);
    if (h < lowest) lowest = h < 0 ? 0 : h;
  }
  for (int fd = 0; fd < 5; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) lowest = 0;
  }
  return lowest;
}

TEST_F(FilesTest, HandlesAreNeverTheStandardDevices) {
  write_file(dir.file("A.DAT"), "a");
  EXPECT_GE(Child::body("open_with_standard_devices_closed", {dir.path()}).wait(), 5);
}
#endif

TEST_F(FilesTest, OpenFlagsCreateTruncateExclusiveAppend) {
  dos::Handle h = dos::open("T:\\LOG.TXT", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL);
  ASSERT_GE(h, 5);
  EXPECT_EQ(dos::write(h, "hello", 5), 5);
  EXPECT_EQ(dos::close(h), 0);

  EXPECT_EQ(dos::open("T:\\LOG.TXT", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_EXIST);

  // Append lands at the end wherever the position was moved.
  h = dos::open("T:\\log.txt", dos::OPEN_READWRITE | dos::OPEN_APPEND | dos::OPEN_DENYNONE);
  ASSERT_GE(h, 5);
  EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_START), 0);
  EXPECT_EQ(dos::write(h, " world", 6), 6);
  EXPECT_EQ(dos::file_length(h), 11);
  EXPECT_EQ(dos::close(h), 0);
  EXPECT_EQ(read_file(dir.file("LOG.TXT")), "hello world");

  h = dos::open("T:\\LOG.TXT", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_TRUNC);
  ASSERT_GE(h, 5);
  EXPECT_EQ(dos::file_length(h), 0);
  EXPECT_EQ(dos::close(h), 0);
}

TEST_F(FilesTest, SeekReadAndPositions) {
  write_file(dir.file("R.DAT"), "0123456789");
  dos::Handle h = dos::open("T:\\R.DAT", dos::OPEN_READ);
  ASSERT_GE(h, 5);
  char buf[8] = {};
  EXPECT_EQ(dos::seek(h, 3, dos::SEEK_FROM_START), 3);
  EXPECT_EQ(dos::read(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(dos::seek(h, -2, dos::SEEK_FROM_CURRENT), 5);
  EXPECT_EQ(dos::seek(h, -1, dos::SEEK_FROM_END), 9);
  EXPECT_EQ(dos::read(h, buf, 8), 1);
  EXPECT_EQ(dos::read(h, buf, 8), 0);
  EXPECT_EQ(dos::seek(h, -1, dos::SEEK_FROM_START), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_INVAL);
  // The last position a DOS position can say, and not a byte further; a
  // refused seek leaves the position where it was.
  EXPECT_EQ(dos::seek(h, INT32_MAX, dos::SEEK_FROM_START), INT32_MAX);
  EXPECT_EQ(dos::seek(h, 1, dos::SEEK_FROM_CURRENT), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_INVAL);
  EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_CURRENT), INT32_MAX);
  EXPECT_EQ(dos::seek(h, 0, 7), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_INVAL);
  // A read-only handle refuses writes.
  EXPECT_EQ(dos::write(h, "x", 1), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_BADF);
  EXPECT_EQ(dos::close(h), 0);
}

// A file longer than a DOS length can say (a sparse one here) gives no
// length, rather than one wrapped to a negative or a smaller number.
TEST_F(FilesTest, ALengthPastWhatADosLengthSaysIsRefused) {
  write_file(dir.file("BIG.DAT"), "");
  std::filesystem::resize_file(dir.file("BIG.DAT"), uint64_t{1} << 31);
  dos::Handle h = dos::open("T:\\BIG.DAT", dos::OPEN_READ);
  ASSERT_GE(h, 5);
  EXPECT_EQ(dos::file_length(h), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_INVAL);
  EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_END), -1);
  EXPECT_EQ(dos::close(h), 0);
}

TEST_F(FilesTest, FailuresSetTheirErrorNumbers) {
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("SUB")));
  char buf[4];
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  };
  const Case cases[] = {
      {"open missing", [] { return int{dos::open("T:\\MISSING.DAT", dos::OPEN_READ)}; }, dos::ERR_NOENT},
      {"open a directory", [] { return int{dos::open("T:\\SUB", dos::OPEN_READ)}; }, dos::ERR_ISDIR},
      {"open bad access", [] { return int{dos::open("T:\\X.DAT", 3 | dos::OPEN_CREATE)}; }, dos::ERR_INVAL},
      {"close never opened", [] { return dos::close(9999); }, dos::ERR_BADF},
      {"close a standard device", [] { return dos::close(1); }, dos::ERR_BADF},
      {"read a standard device", [&] { return int{dos::read(0, buf, 1)}; }, dos::ERR_BADF},
      {"write a standard device", [] { return int{dos::write(2, "x", 1)}; }, dos::ERR_BADF},
      {"length of a standard device", [] { return int{dos::file_length(4)}; }, dos::ERR_BADF},
      {"lock a standard device", [] { return dos::lock(3, 0, 1); }, dos::ERR_BADF},
      {"remove missing", [] { return dos::remove("T:\\MISSING.DAT"); }, dos::ERR_NOENT},
      {"rename missing", [] { return dos::rename("T:\\MISSING.DAT", "T:\\B.DAT"); }, dos::ERR_NOENT},
  };
  for (const Case& k : cases) {
    dos::set_error(dos::ERR_NONE);
    EXPECT_EQ(k.call(), -1) << k.what;
    EXPECT_EQ(dos::last_error(), k.err) << k.what;
  }
  EXPECT_FALSE(dos::file_exists("T:\\X.DAT"));
}

// The rights' answer agrees with an open for writing: granted where it
// opens (a name of another case too), refused for a missing file.
TEST_F(FilesTest, WritePermittedWhereAnOpenForWritingSucceeds) {
  write_file(dir.file("a.dat"), "a");
  for (const char* path : {"T:\\A.DAT", "T:\\a.dat", "T:\\MISSING.DAT", "U:\\A.DAT"}) {
    dos::Handle h = dos::open(path, dos::OPEN_READWRITE);
    EXPECT_EQ(dos::write_permitted(path), h > 0) << path;
    if (h > 0) dos::close(h);
  }
}

// A local disk's files are read by one process: the census read side by side
// is for network mounts only, and the local path stays one ordered sequence
// of calls.
TEST_F(FilesTest, ALocalDiskIsNotReadSideBySide) {
  write_file(dir.file("a.dat"), "a");
  for (const char* path : {"T:\\A.DAT", "T:\\", "T:\\MISSING.DAT", "U:\\A.DAT"}) {
    EXPECT_FALSE(dos::reads_side_by_side(path)) << path;
  }
}

#if defined(__linux__)
// A file this user may not write, as the effective user (an ordinary user
// for root, whom the mode does not stop): refused by the rights and by an
// open alike. The exit code: 0 when both refuse. (Root again at the end,
// for the leak checker's look at the process.)
CHILD_BODY(write_permitted_as_another_user) {
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  bool as_root = ::geteuid() == 0;
  if (as_root && ::seteuid(65534) != 0) return 2;
  int result = dos::write_permitted("T:\\RO.DAT") ? 3
               : dos::open("T:\\RO.DAT", dos::OPEN_READWRITE) < 0 && dos::last_error() == dos::ERR_ACCES ? 0
                                                                                                          : 4;
  if (as_root && ::seteuid(0) != 0) return 5;
  return result;
}

TEST_F(FilesTest, WritePermittedRefusedByTheRights) {
  write_file(dir.file("RO.DAT"), "r");
  ASSERT_EQ(::chmod(dir.file("RO.DAT").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(Child::body("write_permitted_as_another_user", {dir.path()}).wait(), 0);
}
#endif

#if defined(__linux__)  // making a symbolic link takes a privilege on Windows
TEST_F(FilesTest, NofollowRefusesAPlantedSymlink) {
  write_file(dir.file("TARGET.TXT"), "secret");
  ASSERT_EQ(::symlink(dir.file("TARGET.TXT").c_str(), dir.file("VORAN.LOG").c_str()), 0);
  EXPECT_EQ(dos::open("T:\\VORAN.LOG", dos::OPEN_READWRITE | dos::OPEN_APPEND | dos::OPEN_NOFOLLOW), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_LOOP);
  EXPECT_EQ(dos::open("T:\\VORAN.LOG", dos::OPEN_READWRITE | dos::OPEN_CREATE | dos::OPEN_NOFOLLOW), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_LOOP);
  EXPECT_EQ(read_file(dir.file("TARGET.TXT")), "secret");
  // Without the flag the link is followed.
  dos::Handle h = dos::open("T:\\VORAN.LOG", dos::OPEN_READ);
  ASSERT_GE(h, 5);
  EXPECT_EQ(dos::close(h), 0);
}
#endif

// Holds T:\\args[1] open in the test's directory (args[0]) as drive T:,
// says "open" once it does, until the parent lets it go.
CHILD_BODY(hold_open) {
  FakeEnv fake;
  fake.set_var("DOS_DRIVE_T", args.at(0));
  dos::Handle h = dos::open(("T:\\" + args.at(1)).c_str(), dos::OPEN_READWRITE | dos::OPEN_DENYNONE);
  testing_support::tell_parent(h >= 5 ? "open" : "not open");
  testing_support::wait_for_parent();
  return 0;
}

// The engine removes a backup or a work file that another node may have
// open (through another of its names, too): the name is gone at once, and
// a new file can be made under it, while the other still reads its own.
TEST_F(FilesTest, ARemovedFileThatAnotherProcessHasOpenFreesItsName) {
  write_file(dir.file("USER.IDX"), "old");
  ASSERT_EQ(dos::link("T:\\USER.IDX", "T:\\USER.BAK"), 0);
  for (const char* held : {"USER.BAK", "USER.IDX"}) {
    SCOPED_TRACE(held);
    Child holder = Child::body("hold_open", {dir.path(), held});
    ASSERT_EQ(holder.read_line(), "open");
    EXPECT_EQ(dos::remove("T:\\USER.BAK"), 0);
    EXPECT_FALSE(dos::file_exists("T:\\USER.BAK"));
    dos::Handle h = dos::open("T:\\USER.BAK", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL);
    EXPECT_GE(h, 5) << dos::last_error();
    dos::close(h);
    EXPECT_EQ(dos::remove("T:\\USER.BAK"), 0);
    EXPECT_EQ(dos::link("T:\\USER.IDX", "T:\\USER.BAK"), 0) << dos::last_error();
    EXPECT_EQ(holder.wait(), 0);
  }
  EXPECT_EQ(read_file(dir.file("USER.BAK")), "old");
  EXPECT_EQ(names_in(dir.path()), "USER.BAK USER.IDX");  // the removed files are gone
}

TEST_F(FilesTest, RenameNeverReplacesAndRemoveDeletes) {
  write_file(dir.file("USER.IDX"), "old");
  write_file(dir.file("USER.NDX"), "new");
  write_file(dir.file("USER.BAK"), "bak");
  EXPECT_EQ(dos::rename("T:\\USER.IDX", "T:\\USER.BAK"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_EXIST);
  EXPECT_EQ(read_file(dir.file("USER.BAK")), "bak");

  EXPECT_EQ(dos::remove("T:\\user.bak"), 0);
  EXPECT_FALSE(dos::file_exists("T:\\USER.BAK"));
  EXPECT_EQ(dos::rename("T:\\USER.IDX", "T:\\USER.BAK"), 0);
  EXPECT_EQ(dos::rename("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_EQ(read_file(dir.file("USER.IDX")), "new");
  EXPECT_EQ(read_file(dir.file("USER.BAK")), "old");
  EXPECT_FALSE(dos::file_exists("T:\\USER.NDX"));
}

// The swap of an index: a second name for the old file, then the new one
// renamed over the first name in one step.
TEST_F(FilesTest, LinkKeepsASecondNameAndReplaceRenamesOver) {
  write_file(dir.file("USER.IDX"), "old");
  write_file(dir.file("USER.NDX"), "new");
  write_file(dir.file("USER.BAK"), "bak");
  EXPECT_EQ(dos::link("T:\\USER.IDX", "T:\\USER.BAK"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_EXIST);
  ASSERT_EQ(dos::remove("T:\\USER.BAK"), 0);
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ);
  ASSERT_EQ(dos::link("T:\\user.idx", "T:\\USER.BAK"), 0);
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.BAK"));
  char got[4] = {};
  ASSERT_EQ(dos::read(h, got, 1), 1);
#if defined(_WIN32)
  // Windows refuses to replace a file that a handle has open (through any
  // of its names); this process's own handle holding a lock cannot step
  // aside for it, and the old file stays.
  dos::Handle locked = dos::open("T:\\USER.BAK", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(locked, 0, 1), 0);
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_ACCES);
  EXPECT_EQ(read_file(dir.file("USER.IDX")), "old");
  dos::close(locked);
#endif
  // The name is replaced over this process's own open handle, which keeps
  // the old file and its position.
  ASSERT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_EQ(dos::sync_dir("T:\\USER.IDX"), 0);
  EXPECT_EQ(read_file(dir.file("USER.IDX")), "new");
  EXPECT_EQ(read_file(dir.file("USER.BAK")), "old");
  EXPECT_FALSE(dos::file_exists("T:\\USER.NDX"));
  EXPECT_EQ(dos::read(h, got, 3), 2);
  EXPECT_STREQ(got, "ld");
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.BAK"));
  EXPECT_FALSE(dos::same_file(h, "T:\\USER.IDX"));
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOENT);
  dos::close(h);
  EXPECT_EQ(names_in(dir.path()), "USER.BAK USER.IDX");  // no other name left behind
}

TEST_F(FilesTest, SyncAndSetLength) {
  dos::Handle h = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE | dos::OPEN_CREATE);
  ASSERT_GT(h, 0);
  ASSERT_EQ(dos::write(h, "0123456789", 10), 10);
  EXPECT_EQ(dos::sync(h), 0);
  EXPECT_EQ(dos::set_length(h, 4), 0);
  EXPECT_EQ(dos::file_length(h), 4);
  EXPECT_EQ(dos::set_length(h, -1), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_INVAL);
  // Another handle's lock over the bytes to be cut refuses the cut.
  dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::lock(other, 2, 1), 0);
  EXPECT_EQ(dos::set_length(h, 1), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_LOCKED);
  EXPECT_EQ(dos::set_length(h, 3), 0);
  EXPECT_EQ(read_file(dir.file("USER.CTL")), "012");
  dos::close(other);
  dos::close(h);
  EXPECT_EQ(dos::sync(h), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_BADF);
}

// The open's look at a file may answer the first length asked of the
// handle, but never across a lock this process was granted, a write or a
// cut: each of those makes the next length the file's as it is then.
TEST_F(FilesTest, ALengthAfterALockOrAChangeIsTheFilesNow) {
  write_file(dir.file("USER.CTL"), "0123");
  const struct {
    const char* what;
    void (*between)(dos::Handle h, dos::Handle other);
    int32_t length;
  } cases[] = {
      {"a lock", [](dos::Handle h, dos::Handle) { ASSERT_EQ(dos::lock(h, 0, 1), 0); }, 10},
      {"a write through another handle", [](dos::Handle, dos::Handle o) { ASSERT_EQ(dos::write(o, "x", 1), 1); }, 10},
      {"a cut through another handle", [](dos::Handle, dos::Handle o) { ASSERT_EQ(dos::set_length(o, 2), 0); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("USER.CTL"), "0123");
    dos::Handle other = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
    dos::Handle h = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
    ASSERT_GT(h, 0);
    write_file(dir.file("USER.CTL"), "0123456789");  // another process, in place
    c.between(h, other);
    EXPECT_EQ(dos::file_length(h), c.length);
    dos::close(h);
    dos::close(other);
  }
}

TEST_F(FilesTest, SameFileFollowsTheFileNotTheName) {
  write_file(dir.file("USER.IDX"), "old");
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(dos::same_file(h, "T:\\user.idx"));
  EXPECT_EQ(dos::named_length(h, "T:\\USER.IDX"), 3);
  ASSERT_EQ(dos::rename("T:\\USER.IDX", "T:\\USER.BAK"), 0);
  EXPECT_FALSE(dos::same_file(h, "T:\\USER.IDX"));  // nothing of that name
  EXPECT_EQ(dos::named_length(h, "T:\\USER.IDX"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOENT);
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.BAK"));
  write_file(dir.file("USER.IDX"), "new");
  EXPECT_FALSE(dos::same_file(h, "T:\\USER.IDX"));  // another file of that name
  EXPECT_EQ(dos::named_length(h, "T:\\USER.IDX"), -1);
  dos::close(h);
  EXPECT_FALSE(dos::same_file(h, "T:\\USER.BAK"));  // a closed handle
}

TEST(ErrorTextTest, StandardTexts) {
  EXPECT_STREQ(dos::error_text(dos::ERR_NOENT), "No such file or directory");
  EXPECT_STREQ(dos::error_text(dos::ERR_BADF), "Bad file number");
  EXPECT_STREQ(dos::error_text(dos::ERR_MFILE), "Too many open files");
  EXPECT_STREQ(dos::error_text(dos::ERR_ACCES), "Permission denied");
  EXPECT_STREQ(dos::error_text(dos::ERR_EXIST), "File exists");
  EXPECT_STREQ(dos::error_text(dos::ERR_NOSPC), "No space left on device");
  EXPECT_STREQ(dos::error_text(dos::ERR_LOCKED), "Lock violation");
  EXPECT_STREQ(dos::error_text(9876), "Unknown error");
  dos::set_error(dos::ERR_NOSPC);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOSPC);
}

TEST(PrintTest, FormatsWholeAndCutsAt4095) {
  FakeEnv fake;
  dos::print("%s=%d\n", "n", 42);
  dos::console_print("DRAM %c", 'x');
  EXPECT_EQ(fake.out, "n=42\n");
  EXPECT_EQ(fake.console, "DRAM x");
  fake.out.clear();
  std::string big(5000, 'a');
  dos::print("%s", big.c_str());
  EXPECT_EQ(fake.out, std::string(4095, 'a'));
}

TEST(LocalTimeTest, BrokenDownFields) {
  // Noon in mid-year is the same calendar day in every time zone's offset.
  dos::LocalTime t = dos::local_time(1718452800);  // 2024-06-15 12:00:00 UTC
  EXPECT_EQ(t.year, 124);
  EXPECT_EQ(t.mon, 5);
  EXPECT_EQ(t.mday, 15);
  EXPECT_EQ(t.wday, 6);
  EXPECT_EQ(t.yday, 166);
}

}  // namespace
