// DOS paths on host directories: drives, separators, letter case.

#include <gtest/gtest.h>

#include <filesystem>


#include "dos/dos.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

// A drive C: holding GT/GT.CNF, a host directory for D:, and the process
// standing in the C: root's GT directory.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::create_directory(c.file("GT")));
    write_file(c.file("GT/GT.CNF"), "cnf");
    write_file(d.file("data.bin"), "d");
    fake.set_var("DOS_DRIVE_C", c.path());
    fake.set_var("DOS_DRIVE_D", d.path());
    fake.unset_var("DOS_DRIVE_Q");
    saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(c.file("GT"));
  }
  void TearDown() override { std::filesystem::current_path(saved_cwd); }

  TempDir c, d;
  FakeEnv fake;
  std::filesystem::path saved_cwd;
};

#if defined(__linux__)  // on Windows a DOS path is the host path, its case the file system's
TEST_F(PathsTest, MapsDrivesSeparatorsAndCase) {
  struct Case {
    const char* dos;
    std::string host;  // "" when the mapping must fail
  };
  const Case cases[] = {
      {"C:\\GT\\GT.CNF", c.file("GT/GT.CNF")},
      {"c:\\gt\\gt.cnf", c.file("GT/GT.CNF")},
      {"\\GT\\GT.CNF", c.file("GT/GT.CNF")},
      {"C:/GT/gt.Cnf", c.file("GT/GT.CNF")},
      {"C:\\GT\\.\\SUB\\..\\GT.CNF", c.file("GT/GT.CNF")},  // ".." is taken by name
      {"C:\\GT\\.\\..\\GT\\GT.CNF", c.file("GT/GT.CNF")},
      {"C:\\..\\..\\GT\\GT.CNF", c.file("GT/GT.CNF")},  // ".." stops at the drive's root
      {"D:\\DATA.BIN", d.file("data.bin")},
      {"D:\\NEW.TXT", d.file("NEW.TXT")},  // missing last component kept as given
      {"gt.cnf", "GT.CNF"},                // relative to the current directory
      {"..\\GT\\GT.CNF", "../GT/GT.CNF"},
      {"..\\..\\NO_SUCH_9Q.TXT", "../../NO_SUCH_9Q.TXT"},  // a relative path climbs as far as it says
      {"SUB\\..\\..\\GT\\GT.CNF", "../GT/GT.CNF"},
      {"Q:\\X", ""},           // unmapped drive
      {"C:\\NOPE\\X.TXT", ""},  // missing directory on the way
      {"", ""},
  };
  for (const Case& k : cases) {
    std::string host;
    bool ok = dos::host_path(k.dos, host);
    EXPECT_EQ(ok, !k.host.empty()) << k.dos;
    if (ok) {
      EXPECT_EQ(host, k.host) << k.dos;
    } else {
      EXPECT_EQ(dos::last_error(), dos::ERR_NOENT) << k.dos;
    }
  }
}
#endif

#if defined(__linux__)  // on Windows the file system matches names without regard to case
// Names match without regard to the case of every ASCII letter, a to z,
// and of nothing else: the characters beside the two letter ranges stay
// apart.
TEST_F(PathsTest, EveryLetterAndOnlyLettersFoldCase) {
  write_file(d.file("abcdefghijklmnopqrstuvwxyz"), "lower");
  write_file(d.file("ABCDEFGHIJKLMNOPQRSTUVWXYZ.UP"), "upper");
  write_file(d.file("`{"), "beside");
  std::string host;
  ASSERT_TRUE(dos::host_path("D:\\ABCDEFGHIJKLMNOPQRSTUVWXYZ", host));
  EXPECT_EQ(host, d.file("abcdefghijklmnopqrstuvwxyz"));
  ASSERT_TRUE(dos::host_path("D:\\abcdefghijklmnopqrstuvwxyz.up", host));
  EXPECT_EQ(host, d.file("ABCDEFGHIJKLMNOPQRSTUVWXYZ.UP"));
  ASSERT_TRUE(dos::host_path("D:\\@[", host));
  EXPECT_EQ(host, d.file("@["));  // not "`{": a new name, kept as given

  // Drive letters too: z: and Z: are one drive; the characters whose
  // upper-case bit pattern looks like one (` as @, { as [) are none.
  fake.set_var("DOS_DRIVE_Z", d.path());
  fake.set_var("DOS_DRIVE_@", d.path());
  fake.set_var("DOS_DRIVE_[", d.path());
  for (const char* path : {"z:\\`{", "Z:\\`{"}) {
    ASSERT_TRUE(dos::host_path(path, host)) << path;
    EXPECT_EQ(host, d.file("`{")) << path;
  }
  for (const char* path : {"`:\\`{", "{:\\`{", "@:\\`{", "[:\\`{"}) {
    EXPECT_FALSE(dos::host_path(path, host)) << path << " " << host;
  }
}
#endif

#if defined(__linux__)  // on Windows the file system matches names without regard to case
TEST_F(PathsTest, ExactMatchWinsAndCreateKeepsGivenCase) {
  write_file(c.file("GT/Mixed.txt"), "upper");
  write_file(c.file("GT/mixed.txt"), "lower");
  std::string host;
  ASSERT_TRUE(dos::host_path("C:\\GT\\mixed.txt", host));
  EXPECT_EQ(host, c.file("GT/mixed.txt"));
  ASSERT_TRUE(dos::host_path("C:\\GT\\Mixed.txt", host));
  EXPECT_EQ(host, c.file("GT/Mixed.txt"));
  // No exact match: the choice does not depend on directory order.
  ASSERT_TRUE(dos::host_path("C:\\GT\\MIXED.TXT", host));
  EXPECT_EQ(host, c.file("GT/Mixed.txt"));

  dos::Handle h = dos::open("C:\\gt\\NewFile.Log", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL);
  ASSERT_GE(h, 5);
  ASSERT_EQ(dos::write(h, "x", 1), 1);
  ASSERT_EQ(dos::close(h), 0);
  EXPECT_EQ(read_file(c.file("GT/NewFile.Log")), "x");
  // Created again in another case: the existing file is found, so EXCL refuses.
  EXPECT_EQ(dos::open("C:\\GT\\NEWFILE.LOG", dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_EXIST);
}
#endif

#if defined(__linux__)  // Windows keeps no listings, and refuses to rename the current directory
// Directory listings are kept for the run; what other processes change in a
// directory behind them is still found: a name missing from a listing reads
// the directory again, and a name that a listing resolved but that is gone
// resolves afresh.
TEST_F(PathsTest, KeptListingsFollowChangesMadeBehindTheirBack) {
  write_file(c.file("GT/user.ctl"), "old");
  EXPECT_TRUE(dos::file_exists("C:\\GT\\USER.CTL"));
  write_file(c.file("GT/New.Idx"), "new");
  EXPECT_TRUE(dos::file_exists("C:\\GT\\NEW.IDX"));
  ASSERT_EQ(::rename(c.file("GT/user.ctl").c_str(), c.file("GT/User.Ctl").c_str()), 0);
  dos::Handle h = dos::open("C:\\GT\\USER.CTL", dos::OPEN_READ);
  ASSERT_GE(h, 5);
  char buf[4] = {};
  EXPECT_EQ(dos::read(h, buf, 3), 3);
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(dos::close(h), 0);
  ASSERT_TRUE(std::filesystem::remove(c.file("GT/New.Idx")));
  EXPECT_FALSE(dos::file_exists("C:\\GT\\NEW.IDX"));
  // A directory renamed on the way.
  ASSERT_EQ(::rename(c.file("GT").c_str(), c.file("Gt").c_str()), 0);
  EXPECT_TRUE(dos::file_exists("C:\\GT\\USER.CTL"));
  ASSERT_EQ(::rename(c.file("Gt").c_str(), c.file("GT").c_str()), 0);
}
#endif

TEST_F(PathsTest, UnmappedDriveIsAMissingDirectory) {
  EXPECT_EQ(dos::open("Q:\\FILE.TXT", dos::OPEN_READ), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOENT);
  EXPECT_EQ(dos::open("Q:\\FILE.TXT", dos::OPEN_WRITE | dos::OPEN_CREATE), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOENT);
  EXPECT_FALSE(dos::file_exists("Q:\\FILE.TXT"));
}

TEST_F(PathsTest, FileExistsOnlyForOrdinaryFiles) {
  EXPECT_TRUE(dos::file_exists("C:\\GT\\gt.cnf"));
  EXPECT_FALSE(dos::file_exists("C:\\GT"));
  EXPECT_FALSE(dos::file_exists("C:\\GT\\MISSING.CNF"));
}

}  // namespace
