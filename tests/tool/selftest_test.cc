// dram selftest: a local directory, alone or through a second path, is
// safe; a second path to another directory, locks that stay on one side,
// and a side that keeps old contents are each found and called unsafe. The
// files it made are gone afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dos/shared_fs.h"
#include "dram/tool/mount_settings.h"
#include "tests/support/fake_env.h"
#include "tests/tool/run_tool.h"

namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;
using tool_testing::run_tool;

// The fake's clock, but real lock pauses: the test's two side-by-side
// processes wait for each other's locks.
class RealPauses : public FakeEnv {
 public:
  void delay_ms(uint32_t ms) override { dos::system_env()->delay_ms(ms); }
};

// The second path (the tool maps the first to Z:, the second to Y:) as a
// faulty network client would give it: locks granted without reaching the
// server, or contents kept as they were when the file was opened, or, as
// a client that keeps locks while it holds a lease, a lock through the
// first path lost at the server once another handle there was refused it
// (the second path's next lock is then granted); or an index whose header
// says one record more than it counts (this process's reads only: the
// checker's, after the side-by-side run, finds it, and no read answers
// wrongly).
class FaultySecondPath : public RealPauses {
 public:
  enum class Fault { kLocalLocks, kStaleContents, kLostAfterRefusal, kHeaderCount };
  explicit FaultySecondPath(Fault fault) : fault_(fault) {}

  dos::Handle open(const char* path, unsigned flags, unsigned perm = 0666) override {
    dos::Handle h = RealPauses::open(path, flags, perm);
    std::string host;
    if (h > 0 && (path[0] == 'Y' || path[0] == 'y') && dos::host_path(path, host)) {
      second_.insert(h);
      if (fault_ == Fault::kStaleContents) kept_[h] = testing_support::read_file(host);
      if (fault_ == Fault::kHeaderCount && host.size() > 4 && host.substr(host.size() - 4) == ".IDX") index_.insert(h);
    }
    return h;
  }
  int close(dos::Handle h) override {
    second_.erase(h);
    index_.erase(h);
    granted_.erase(h);
    kept_.erase(h);
    return RealPauses::close(h);
  }
  int lock(dos::Handle h, uint32_t offset, uint32_t length) override {
    if (fault_ == Fault::kLocalLocks && second_.count(h) != 0) return 0;
    if (fault_ == Fault::kLostAfterRefusal && lost_ && second_.count(h) != 0) {
      lost_ = false;
      granted_.insert(h);
      return 0;
    }
    int r = RealPauses::lock(h, offset, length);
    if (r != 0 && second_.count(h) == 0) lost_ = true;
    return r;
  }
  int unlock(dos::Handle h, uint32_t offset, uint32_t length) override {
    if (fault_ == Fault::kLocalLocks && second_.count(h) != 0) return 0;
    if (granted_.erase(h) != 0) return 0;
    return RealPauses::unlock(h, offset, length);
  }
  int32_t read(dos::Handle h, void* buf, uint32_t count) override {
    auto it = kept_.find(h);
    if (index_.count(h) != 0 && RealPauses::seek(h, 0, dos::SEEK_FROM_CURRENT) == 0) {
      int32_t n = RealPauses::read(h, buf, count);
      if (n >= 3) ++static_cast<unsigned char*>(buf)[2];
      return n;
    }
    if (it == kept_.end()) return RealPauses::read(h, buf, count);
    int32_t pos = RealPauses::seek(h, 0, dos::SEEK_FROM_CURRENT);
    if (pos < 0) return -1;
    size_t start = static_cast<size_t>(pos);
    size_t n = start >= it->second.size() ? 0 : std::min<size_t>(count, it->second.size() - start);
    if (n > 0) it->second.copy(static_cast<char*>(buf), n, start);
    RealPauses::seek(h, static_cast<int32_t>(start + n), dos::SEEK_FROM_START);
    return static_cast<int32_t>(n);
  }

 private:
  Fault fault_;
  bool lost_ = false;               // a first-path lock was refused: the next second-path lock is granted
  std::set<dos::Handle> granted_;   // second-path handles granted so, and not yet unlocked
  std::set<dos::Handle> second_;
  std::set<dos::Handle> index_;     // second-path handles of an index, under kHeaderCount
  std::map<dos::Handle, std::string> kept_;
};

// A second path to a directory, as a symbolic link beside it, removed with
// the object (also when an assertion ends the test early).
class SecondPath {
 public:
  explicit SecondPath(const std::string& dir) : path_(dir + ".link") {
    std::error_code ec;
    std::filesystem::create_directory_symlink(dir, path_, ec);
    ok_ = !ec;
  }
  ~SecondPath() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  SecondPath(const SecondPath&) = delete;
  SecondPath& operator=(const SecondPath&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// True when dir holds nothing (it is removed and made again to tell).
bool empty_directory(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::remove(dir, ec)) return false;
  return std::filesystem::create_directory(dir, ec);
}

#if defined(__linux__)  // the second path is a symbolic link, which takes a privilege on Windows
TEST(Selftest, ALocalDirectoryAloneAndThroughASecondPathIsSafe) {
  RealPauses fake;
  TempDir dir;
  SecondPath link(dir.path());
  ASSERT_TRUE(link.ok());

  EXPECT_EQ(run_tool(fake, {"selftest", dir.path()}), 0) << fake.out << fake.console;
  EXPECT_NE(fake.out.find(dir.path() + ": a local file system\n"), std::string::npos) << fake.out;
  EXPECT_NE(fake.out.find("file reads: 0 of 30"), std::string::npos) << fake.out;
  EXPECT_NE(fake.out.find(": 0 wrong answers, 0 checker faults\n"), std::string::npos) << fake.out;
  EXPECT_TRUE(ends_with(fake.out, "safe: nodes of this machine can share this directory\n")) << fake.out;
  EXPECT_TRUE(empty_directory(dir.path()));

  EXPECT_EQ(run_tool(fake, {"selftest", dir.path(), link.path()}), 0) << fake.out << fake.console;
  EXPECT_TRUE(ends_with(fake.out, "safe: nodes can share this directory through both paths\n")) << fake.out;
  EXPECT_TRUE(empty_directory(dir.path()));
}
#endif

TEST(Selftest, TwoDirectoriesAreNotOne) {
  FakeEnv fake;  // the wait for the files to show through the second path passes at once
  TempDir a, b;
  EXPECT_EQ(run_tool(fake, {"selftest", a.path(), b.path()}), 1);
  EXPECT_NE(fake.out.find("problem: " + b.path() + " does not show what was made through " + a.path() +
                          ": they are not one directory\n"),
            std::string::npos)
      << fake.out;
  EXPECT_TRUE(ends_with(fake.out, "unsafe: nodes sharing this directory would lose or miss records\n"));
  EXPECT_TRUE(empty_directory(a.path()));
}

#if defined(__linux__)  // the second path is a symbolic link, which takes a privilege on Windows
TEST(Selftest, FaultsOfTheSecondPathAreFound) {
  struct Case {
    FaultySecondPath::Fault fault;
    const char* finding;
  };
  for (const Case& c : {Case{FaultySecondPath::Fault::kLocalLocks, "locks: a lock taken through one path does NOT "
                                                                    "keep the other out\n"},
                        Case{FaultySecondPath::Fault::kLostAfterRefusal,
                             "locks: a lock refused to a second handle of this machine does NOT leave the first "
                             "one keeping the other path out\n"},
                        Case{FaultySecondPath::Fault::kStaleContents, "file reads: 30 of 30 writes"},
                        Case{FaultySecondPath::Fault::kStaleContents, "read back: 30 of 30 adds"},
                        Case{FaultySecondPath::Fault::kHeaderCount, " 0 wrong answers, 1 checker faults\n"}}) {
    FaultySecondPath fake(c.fault);
    TempDir dir;
    SecondPath link(dir.path());
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(run_tool(fake, {"selftest", dir.path(), link.path()}), 1) << fake.out;
    EXPECT_NE(fake.out.find(c.finding), std::string::npos) << fake.out;
    EXPECT_TRUE(ends_with(fake.out, "unsafe: nodes sharing this directory would lose or miss records\n"));
    EXPECT_TRUE(empty_directory(dir.path()));
  }
}
#endif

#if defined(__linux__)  // on Windows the side-by-side processes are the program started again, not this test
// A mount whose settings keep nodes from sharing it is unsafe, however well
// the tests themselves go: here an SMB mount without nolease (the kind and
// the options told by the shared-file unit's calls).
TEST(Selftest, AMountSettingThatKeepsNodesApartMakesItUnsafe) {
  dos::shared_fs::Calls smb = dos::shared_fs::system_calls();
  smb.kind_at = [](const char*) -> const char* { return "SMB"; };
  smb.options_at = [](const char*) { return std::string("rw,vers=3.1.1,cache=strict"); };
  dos::shared_fs::Calls previous = dos::shared_fs::set_calls(smb);
  RealPauses fake;
  TempDir dir;
  EXPECT_EQ(run_tool(fake, {"selftest", dir.path()}), 1) << fake.out << fake.console;
  dos::shared_fs::set_calls(previous);
  EXPECT_NE(fake.out.find(dir.path() + ": a SMB file system (vers=3.1.1, cache=strict, leases, locks sent to the "
                                       "server)\n"),
            std::string::npos)
      << fake.out;
  EXPECT_NE(fake.out.find("setting: the mount of " + dir.path() + ": without nolease"), std::string::npos) << fake.out;
  EXPECT_NE(fake.out.find(": 0 wrong answers, 0 checker faults\n"), std::string::npos) << fake.out;
  EXPECT_TRUE(ends_with(fake.out, "unsafe: nodes sharing this directory would lose or miss records\n")) << fake.out;
  EXPECT_TRUE(empty_directory(dir.path()));
}
#endif

TEST(Selftest, ADirectoryItCannotUseIsNamedWithTheCause) {
  RealPauses fake;
  TempDir dir;
  EXPECT_EQ(run_tool(fake, {"selftest", dir.file("missing")}), 3);
  EXPECT_NE(fake.console.find("dram: selftest: cannot reach " + dir.file("missing")), std::string::npos)
      << fake.console;
  fake.fail(FakeEnv::Call::Open, 1, dos::ERR_ACCES, -1);  // a directory this user may not write
  EXPECT_EQ(run_tool(fake, {"selftest", dir.path()}), 3);
  EXPECT_NE(fake.console.find("dram: selftest: cannot create a test database in " + dir.path() + ": Permission denied"),
            std::string::npos)
      << fake.console;
}

}  // namespace

// The mount options that keep nodes from sharing an SMB or NFS mount are
// told, each once; the tested settings give none.
TEST(MountSettings, NamesEachSettingThatKeepsNodesFromSharingAMount) {
  struct Case {
    const char* kind;
    const char* options;
    std::vector<std::string> faults_starting;  // how each fault begins
  };
  const Case cases[] = {
      {"SMB", "rw,relatime,vers=3.1.1,cache=strict,nolease,soft,nounix,serverino,actimeo=1", {}},
      {"SMB", "rw,vers=3.1.1,cache=none,nolease", {}},
      {"SMB", "rw,vers=3.1.1,cache=strict,soft,nounix", {"without nolease"}},
      {"SMB", "rw,vers=3.1.1,cache=loose,nobrl,nolease", {"nobrl", "cache=loose"}},
      {"SMB", "rw,vers=1.0,cache=strict,nolease", {"vers=1.0"}},
      {"NFS", "rw,relatime,vers=4.2,hard,proto=tcp,local_lock=none", {}},
      {"NFS", "rw,vers=3,soft,nolock,local_lock=all", {"nolock or local_lock", "soft"}},
      {"NFS", "rw,vers=4.2,hard,nocto,local_lock=posix", {"nolock or local_lock", "nocto"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    dram_tool::MountSettings m =
        std::string(c.kind) == "SMB" ? dram_tool::smb_settings(c.options) : dram_tool::nfs_settings(c.options);
    ASSERT_EQ(m.faults.size(), c.faults_starting.size());
    for (size_t i = 0; i < m.faults.size(); ++i) EXPECT_EQ(m.faults[i].rfind(c.faults_starting[i], 0), 0u) << m.faults[i];
  }
  EXPECT_EQ(dram_tool::mount_option("a,vers=3.1.1,nobrl", "vers"), "3.1.1");
  EXPECT_EQ(dram_tool::mount_option("a,vers=3.1.1,nobrl", "nobrl"), "");
  EXPECT_EQ(dram_tool::mount_option("a,nobrlx", "nobrl"), std::nullopt);
}
