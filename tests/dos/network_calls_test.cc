// What a network file system does that a local disk never does, made to
// happen through the table of Linux calls (linux_calls.h): a name that
// leads to another file than the listing names, an ESTALE open, a listing
// that gives a name another inode, a short pwrite, a short pread, an open
// given another open's server handle (SMB); and a sync the disk fails. The test
// directory counts as shared (DOS_NETWORK=1), and the pauses between the
// tries of an open are counted, not waited.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "dos/dos.h"
#include "dos/linux_calls.h"
#include "dos/machine_lock.h"
#include "dos/shared_fs.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;
namespace calls = dos::linux_calls;

// What the calls are to do differently, for the test in progress.
struct Script {
  std::string opened_as;       // an open of a host path ending so ...
  std::string opens_instead;   // ... opens this host path
  int estale_opens = 0;        // the next opens fail with ESTALE
  std::string relisted;        // a listing gives this name ...
  ino_t listed_ino = 0;        // ... this inode
  size_t short_pwrite = 0;     // the next pwrite moves at most so many bytes
  int pwrite_errno = 0;        // the next pwrite fails so, moving nothing (after a short one: the one after it)
  size_t short_pread = 0;      // the next pread likewise
  int sync_errno = 0;          // the next fdatasync or fsync fails so
  int pauses = 0;
  int varied_opens = 0;        // opens with O_NONBLOCK, counted
  int einval_varied = 0;       // the next opens with O_NONBLOCK fail with EINVAL
  std::string lock_file;       // the machine lock's file opens this host path ...
  bool lock_file_raced = false;  // ... made by another process just before this one's create
  std::string watched;         // ... and each take or release of it records how many
  std::vector<std::string> gate;  // descriptors of this process lead to this file, and its bytes
  int lock_errno = 0;          // the next lock request fails so
  int refused_renames = 0;     // the next renames fail with EACCES ...
  bool refusal_deletes = false;  // ... the first deleting the target, as an SMB client does
  bool checks_in_gate = false;    // each server check of a handle is recorded in gate too
  std::string grows;              // the next listing read finds this host path grown ...
  std::string grown_by;           // ... by these bytes, another machine's
};
Script* script = nullptr;

bool ends_with(const std::string& s, const std::string& end) {
  return !end.empty() && s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// How many descriptors of this process lead to the host path.
int descriptors_of(const std::string& host) {
  char real[PATH_MAX];
  if (::realpath(host.c_str(), real) == nullptr) return 0;
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    char link[PATH_MAX] = {};
    std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(fd_path.c_str(), link, sizeof link - 1) > 0 && std::strcmp(link, real) == 0) ++n;
  }
  if (d != nullptr) ::closedir(d);
  return n;
}

int recorded_flock(int fd, int operation) {
  const char* what = operation == LOCK_SH ? "shared" : operation == LOCK_EX ? "exclusive" : "released";
  const std::string& w = script->watched;
  script->gate.push_back(w.empty() ? what : std::string(what) + " " + std::to_string(descriptors_of(w)) + " " +
                                                testing_support::read_file(w));
  return ::flock(fd, operation);
}

int failed_sync() {
  errno = std::exchange(script->sync_errno, 0);
  return -1;
}

calls::Calls scripted() {
  calls::Calls c = calls::kernel_calls();
  c.open = [](const char* path, int flags, mode_t mode) {
    if ((flags & O_NONBLOCK) != 0) ++script->varied_opens;
    if ((flags & O_NONBLOCK) != 0 && script->einval_varied > 0) {
      --script->einval_varied;
      errno = EINVAL;
      return -1;
    }
    if (script->estale_opens > 0) {
      --script->estale_opens;
      errno = ESTALE;
      return -1;
    }
    std::string p = ends_with(path, script->opened_as) ? script->opens_instead : path;
    if (!script->lock_file.empty() && path == dos::machine_lock::path()) p = script->lock_file;
    if (p == script->lock_file && (flags & O_EXCL) != 0 && std::exchange(script->lock_file_raced, false)) {
      testing_support::write_file(p, "");
    }
    return calls::kernel_calls().open(p.c_str(), flags, mode);
  };
  c.readdir = [](DIR* d) {
    static struct dirent changed;
    if (!script->grows.empty()) {
      std::ofstream(std::exchange(script->grows, ""), std::ios::binary | std::ios::app) << script->grown_by;
    }
    struct dirent* e = calls::kernel_calls().readdir(d);
    if (e == nullptr || script->relisted != e->d_name) return e;
    std::memcpy(&changed, e, sizeof changed);
    changed.d_ino = script->listed_ino;
    return &changed;
  };
  c.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    if (script->pwrite_errno != 0 && script->short_pwrite == 0) {
      errno = std::exchange(script->pwrite_errno, 0);
      return -1;
    }
    size_t limit = script->short_pwrite != 0 && script->short_pwrite < n ? script->short_pwrite : n;
    script->short_pwrite = 0;
    return calls::kernel_calls().pwrite(fd, buf, limit, at);
  };
  c.pread = [](int fd, void* buf, size_t n, off_t at) {
    size_t limit = script->short_pread != 0 && script->short_pread < n ? script->short_pread : n;
    script->short_pread = 0;
    return calls::kernel_calls().pread(fd, buf, limit, at);
  };
  c.pause_ms = [](uint64_t) { ++script->pauses; };
  c.fdatasync = [](int fd) { return script->sync_errno != 0 ? failed_sync() : ::fdatasync(fd); };
  c.fsync = [](int fd) { return script->sync_errno != 0 ? failed_sync() : ::fsync(fd); };
  c.flock = recorded_flock;
  c.set_lock = [](int fd, struct flock* lock) {
    if (script->lock_errno == 0) return calls::kernel_calls().set_lock(fd, lock);
    errno = std::exchange(script->lock_errno, 0);
    return -1;
  };
  c.rename = [](const char* from, const char* to) {
    if (script->refused_renames == 0) return ::rename(from, to);
    --script->refused_renames;
    if (std::exchange(script->refusal_deletes, false)) ::unlink(to);
    errno = EACCES;
    return -1;
  };
  return c;
}

class NetworkCalls : public testing::Test {
 protected:
  NetworkCalls() {
    script = &script_;
    previous_ = calls::set(scripted());
    fake_.set_var("DOS_DRIVE_T", dir_.path());
    fake_.set_var("DOS_NETWORK", "1");
    script_.lock_file = dir_.file("machine.lock");  // the machine's own lock file is left alone
  }
  ~NetworkCalls() override {
    calls::set(previous_);
    script = nullptr;
  }
  ino_t inode_of(const std::string& name) const {
    struct stat st;
    return ::stat(dir_.file(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string bytes(const std::string& name) const { return testing_support::read_file(dir_.file(name)); }

  TempDir dir_;
  FakeEnv fake_;
  Script script_;
  calls::Calls previous_;
};

// The name leads to a file the listing does not give it (the one renamed
// away): the open is tried again until the wait is over, then fails; it
// never hands out the wrong file.
TEST_F(NetworkCalls, AnOpenThatKeepsGivingAnotherFileThanTheListingFails) {
  testing_support::write_file(dir_.file("USER.IDX"), "listed");
  testing_support::write_file(dir_.file("OLD"), "renamed away");
  script_.opened_as = "/USER.IDX";
  script_.opens_instead = dir_.file("OLD");
  EXPECT_EQ(dos::open("T:\\USER.IDX", dos::OPEN_READWRITE), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_IO);
  // Five seconds in pauses of 50 ms, the first retry at once.
  EXPECT_EQ(script_.pauses, 99);
  EXPECT_EQ(script_.varied_opens, 0) << "only an SMB client's opens vary their flags";
  EXPECT_EQ(bytes("USER.IDX"), "listed");
  EXPECT_EQ(bytes("OLD"), "renamed away");
}

TEST_F(NetworkCalls, AnEstaleOpenIsTriedAgain) {
  testing_support::write_file(dir_.file("USER.IDX"), "index");
  script_.estale_opens = 2;
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ);
  ASSERT_GT(h, 0);
  char buf[8] = {};
  EXPECT_EQ(dos::read(h, buf, sizeof buf), 5);
  EXPECT_EQ(script_.pauses, 2);
  dos::close(h);
}

// Another file was renamed over the name while h stayed open on the old
// one; the client still says the name is h's file, the listing says not.
TEST_F(NetworkCalls, ANameListedWithAnotherInodeIsNotTheOpenFile) {
  testing_support::write_file(dir_.file("USER.IDX"), "old index");
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.IDX"));
  script_.relisted = "USER.IDX";
  script_.listed_ino = inode_of("USER.IDX") + 1;
  ASSERT_EQ(dos::lock(h, 0, 1), 0);  // the next operation: a listing read before it no longer stands
  EXPECT_FALSE(dos::same_file(h, "T:\\USER.IDX"));
  EXPECT_EQ(dos::named_length(h, "T:\\USER.IDX"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOENT);
  ASSERT_EQ(dos::unlock(h, 0, 1), 0);
  dos::close(h);
}

// The work file's name still leads to the file since renamed in as the
// index: emptying it would empty the index.
TEST_F(NetworkCalls, AnEmptyingOpenThroughAStaleNameEmptiesNothing) {
  testing_support::write_file(dir_.file("USER.NDX"), "now the index");
  script_.relisted = "USER.NDX";
  script_.listed_ino = inode_of("USER.NDX") + 1;
  EXPECT_EQ(dos::open("T:\\USER.NDX", dos::OPEN_READWRITE | dos::OPEN_TRUNC), -1);
  EXPECT_EQ(bytes("USER.NDX"), "now the index");
}

// A shared file's length at the open may be one this machine learnt before
// another machine wrote to it (a FUSE client keeps a file's attributes for
// a while): an emptying open empties it whatever that length said.
TEST_F(NetworkCalls, AnEmptyingOpenEmptiesASharedFileItsOpenFoundEmpty) {
  testing_support::write_file(dir_.file("USER.NDX"), "");
  script_.grows = dir_.file("USER.NDX");
  script_.grown_by = "another machine's bytes";
  dos::Handle h = dos::open("T:\\USER.NDX", dos::OPEN_READWRITE | dos::OPEN_TRUNC);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(script_.grows.empty()) << "no listing was read after the open";
  EXPECT_EQ(bytes("USER.NDX"), "");
  dos::close(h);
}

// On a shared file the length another machine gave it since the open is
// what the first look after the open sees: the open's own look is not kept.
TEST_F(NetworkCalls, TheFirstLengthOfASharedFileIsAskedAfresh) {
  testing_support::write_file(dir_.file("USER.CTL"), "ab");
  dos::Handle h = dos::open("T:\\USER.CTL", dos::OPEN_READ);
  ASSERT_GT(h, 0);
  testing_support::write_file(dir_.file("USER.CTL"), "abcd");
  EXPECT_EQ(dos::file_length(h), 4);
  dos::close(h);
}

// An open whose caller checks the name once its locks are held
// (OPEN_NAME_LATER) leaves the check to it on GlusterFS, where one listing
// read then serves the name and the lengths: though the listing names
// another file, the open is not tried again, and the check says so. Any
// other client's open checks the name as every open does.
dos::shared_fs::Sharing g_sharing = dos::shared_fs::Sharing::Network;

TEST_F(NetworkCalls, AnOpenLeavesItsNameToTheCallersCheckOnGlusterFsOnly) {
  using dos::shared_fs::Sharing;
  dos::shared_fs::Calls told = dos::shared_fs::system_calls();
  told.sharing_of = [](int, uint64_t) { return g_sharing; };
  dos::shared_fs::Calls previous = dos::shared_fs::set_calls(told);
  testing_support::write_file(dir_.file("USER.IDX"), "renamed away");
  script_.relisted = "USER.IDX";
  script_.listed_ino = inode_of("USER.IDX") + 1;
  for (Sharing sharing : {Sharing::ReadsReachServer, Sharing::Network}) {
    g_sharing = sharing;
    script_.pauses = 0;
    dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ | dos::OPEN_NAME_LATER);
    if (sharing == Sharing::ReadsReachServer) {
      ASSERT_GT(h, 0);
      EXPECT_EQ(script_.pauses, 0);
      EXPECT_FALSE(dos::same_file(h, "T:\\USER.IDX"));
      dos::close(h);
    } else {
      EXPECT_EQ(h, -1) << "an open through a stale name";
      EXPECT_EQ(script_.pauses, 99);
    }
  }
  dos::shared_fs::set_calls(previous);
}

// The Linux SMB client gives an open the server handle of another open of
// the name with the same flags on this machine; after another machine
// renamed a new index in, that handle reaches the old file, and the server,
// asked through it, answers ESTALE. Here every handle opened without
// O_NONBLOCK is such a one, as while this machine's other processes hold
// the old index open; an open with other flags fails (EINVAL) at first, as
// while the client still takes the name for the old file.
bool reused_handle(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

class SmbHandles : public NetworkCalls {
 protected:
  SmbHandles() {
    dos::shared_fs::Calls smb = dos::shared_fs::system_calls();
    smb.sharing_of = [](int, uint64_t) { return dos::shared_fs::Sharing::HandlesShared; };
    smb.other_server_file = [](int fd) { return always_stale || reused_handle(fd); };
    previous_fs_ = dos::shared_fs::set_calls(smb);
    testing_support::write_file(dir_.file("USER.IDX"), "new index");
  }
  ~SmbHandles() override {
    dos::shared_fs::set_calls(previous_fs_);
    always_stale = false;
  }
  static inline bool always_stale = false;
  dos::shared_fs::Calls previous_fs_;
};

TEST_F(SmbHandles, AnOpenGivenAnotherOpensServerHandleIsTriedWithOtherFlags) {
  for (int refusals : {0, 3}) {
    SCOPED_TRACE(std::to_string(refusals) + " opens with other flags refused");
    script_.einval_varied = refusals;
    dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
    ASSERT_GT(h, 0);
    EXPECT_FALSE(reused_handle(h));
    char buf[16] = {};
    EXPECT_EQ(dos::read(h, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "new index");
    EXPECT_EQ(dos::close(h), 0);
  }
}

// Whatever the flags, the handle reaches another file: the open fails when
// the wait is over, and never hands such a handle out; nor does an open
// that would empty the file empty anything.
TEST_F(SmbHandles, AnOpenThatOnlyGetsHandlesOfAnotherFileFails) {
  always_stale = true;
  EXPECT_EQ(dos::open("T:\\USER.IDX", dos::OPEN_READWRITE), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_IO);
  EXPECT_GT(script_.pauses, 10);
  EXPECT_GT(script_.varied_opens, 10);
  EXPECT_EQ(dos::open("T:\\USER.IDX", dos::OPEN_READWRITE | dos::OPEN_TRUNC), -1);
  EXPECT_EQ(bytes("USER.IDX"), "new index");
}

// The machine lock (machine_lock.h): on a machine with an SMB mount every
// open, with the server's answer for its handle, is made under it held
// exclusive, so that no other open of this machine falls between the two
// (the client answers through the first handle of the name it finds);
// every close of a file there under it held shared; and the look for this
// machine's descriptors on a swap's target and the rename under it held
// exclusive, so that no open or close falls between the two.
// Each take and release records how many descriptors lead to USER.IDX, and
// what it holds.
class SmbMachineLock : public NetworkCalls {
 protected:
  SmbMachineLock() {
    dos::shared_fs::Calls smb = dos::shared_fs::system_calls();
    smb.sharing_of = [](int, uint64_t) { return dos::shared_fs::Sharing::HandlesShared; };
    smb.other_server_file = [](int) {
      if (script->checks_in_gate) script->gate.push_back("asked");
      return false;
    };
    smb.handles_shared_at = [](const char*) { return true; };
    smb.handles_shared_here = [] { return true; };
    previous_fs_ = dos::shared_fs::set_calls(smb);
    script_.watched = dir_.file("USER.IDX");
    testing_support::write_file(dir_.file("USER.IDX"), "old");
    testing_support::write_file(dir_.file("USER.NDX"), "new");
  }
  ~SmbMachineLock() override { dos::shared_fs::set_calls(previous_fs_); }
  using Gate = std::vector<std::string>;
  dos::shared_fs::Calls previous_fs_;
};

TEST_F(SmbMachineLock, OpensWithTheirCheckAreMadeUnderItExclusiveAndClosesShared) {
  script_.checks_in_gate = true;
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
  ASSERT_GT(h, 0);
  EXPECT_EQ(script_.gate, (Gate{"exclusive 0 old", "asked", "released 1 old"}));
  script_.gate.clear();
  EXPECT_EQ(dos::close(h), 0);
  EXPECT_EQ(script_.gate, (Gate{"shared 1 old", "released 0 old"}));
}

// With no descriptor on the target the rename is made before the lock is
// let go (a descriptor on a longer name is none on it); with one (this process's, as another's would be) the rename is
// not asked for, and the old file keeps the name.
TEST_F(SmbMachineLock, ASwapLooksAndRenamesUnderItExclusive) {
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ);
  ASSERT_GT(h, 0);
  script_.gate.clear();
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_ACCES);
  EXPECT_EQ(script_.gate, (Gate{"exclusive 1 old", "released 1 old"}));
  EXPECT_EQ(bytes("USER.NDX"), "new");
  dos::close(h);
  // A descriptor on a file whose name only begins as the target's is none on it.
  testing_support::write_file(dir_.file("USER.IDX.1"), "");
  int longer = ::open(dir_.file("USER.IDX.1").c_str(), O_RDONLY);
  script_.gate.clear();
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_EQ(script_.gate, (Gate{"exclusive 0 old", "released 0 new"}));
  ::close(longer);
}

// Another process made the lock file between this one's open and its
// create: the file it made is taken.
TEST_F(SmbMachineLock, ALockFileMadeMeanwhileByAnotherProcessIsTaken) {
  script_.lock_file_raced = true;
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ);
  ASSERT_GT(h, 0);
  EXPECT_FALSE(script_.lock_file_raced);
  EXPECT_EQ(script_.gate, (Gate{"exclusive 0 old", "released 1 old"}));
  dos::close(h);
}

// A rename the server refused all the same: where the client deleted the
// target, which stays doomed until its last close, the rename is asked for
// again at pauses until it takes the name; where the target is still there
// it is refused at once.
TEST_F(SmbMachineLock, ARefusedSwapWaitsForADoomedNameOnly) {
  script_.watched.clear();  // the target goes missing for a while
  script_.refused_renames = 3;
  script_.refusal_deletes = true;
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_EQ(bytes("USER.IDX"), "new");
  EXPECT_EQ(script_.pauses, 3);
  testing_support::write_file(dir_.file("USER.NDX"), "newer");
  script_.pauses = 0;
  script_.refused_renames = 1;
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_ACCES);
  EXPECT_EQ(script_.pauses, 0);
  EXPECT_EQ(bytes("USER.IDX"), "new");
}

// A lock file that is a link, not a file, or another user's is not taken:
// a swap is then refused (the index stays whole), and opens go on without it.
TEST_F(SmbMachineLock, AnUnsafeLockFileIsNotTakenAndRefusesSwaps) {
  testing_support::write_file(dir_.file("mine"), "");
  struct Case {
    const char* what;
    bool root_only;
    void (*make)(const std::string& lock, const std::string& mine);
  };
  const Case cases[] = {
      {"a link to a file of this user", false,
       [](const std::string& lock, const std::string& mine) { ASSERT_EQ(::symlink(mine.c_str(), lock.c_str()), 0); }},
      {"a directory", false, [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
      {"another user's file", true,
       [](const std::string& lock, const std::string&) {
         testing_support::write_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    const std::string lock = dir_.file(std::string("lock-") + std::to_string(&c - cases));
    c.make(lock, dir_.file("mine"));
    script_.lock_file = lock;
    script_.gate.clear();
    dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ);
    EXPECT_GT(h, 0);
    EXPECT_EQ(dos::close(h), 0);
    EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), -1);
    EXPECT_EQ(dos::last_error(), dos::ERR_ACCES);
    EXPECT_TRUE(script_.gate.empty());
    EXPECT_EQ(bytes("USER.IDX"), "old");
  }
}

// Where this machine has no SMB mount the lock is never asked for.
TEST_F(NetworkCalls, NoSmbMountMeansNoMachineLock) {
  dos::shared_fs::Calls other = dos::shared_fs::system_calls();
  other.handles_shared_at = [](const char*) { return false; };
  other.handles_shared_here = [] { return false; };
  dos::shared_fs::Calls previous = dos::shared_fs::set_calls(other);
  script_.watched = dir_.file("USER.IDX");
  testing_support::write_file(dir_.file("USER.IDX"), "old");
  testing_support::write_file(dir_.file("USER.NDX"), "new");
  dos::Handle h = dos::open("T:\\USER.IDX", dos::OPEN_READ);
  EXPECT_GT(h, 0);
  EXPECT_EQ(dos::close(h), 0);
  EXPECT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_TRUE(script_.gate.empty());
  dos::shared_fs::set_calls(previous);
}

// A lock another holds is refused as locked, by either answer the system
// may give for it (EAGAIN, or EACCES as POSIX allows); any other failure is
// the system's own.
TEST_F(NetworkCalls, ALockRefusedEitherWayIsLocked) {
  testing_support::write_file(dir_.file("DATA"), "ab");
  dos::Handle h = dos::open("T:\\DATA", dos::OPEN_READWRITE);
  ASSERT_GT(h, 0);
  for (auto [err, expected] : {std::pair{EAGAIN, dos::ERR_LOCKED}, std::pair{EACCES, dos::ERR_LOCKED},
                               std::pair{EIO, dos::ERR_IO}}) {
    script_.lock_errno = err;
    EXPECT_EQ(dos::lock(h, 0, 1), -1);
    EXPECT_EQ(dos::last_error(), expected) << std::strerror(err);
  }
  EXPECT_EQ(dos::lock(h, 0, 1), 0);
  EXPECT_EQ(dos::unlock(h, 0, 1), 0);
  dos::close(h);
}

// A sync the disk fails is reported, of a file's data and of a directory;
// a directory that cannot be synced at all (EINVAL) has nothing to give.
TEST_F(NetworkCalls, AFailedSyncIsReported) {
  testing_support::write_file(dir_.file("DATA"), "ab");
  dos::Handle h = dos::open("T:\\DATA", dos::OPEN_READWRITE);
  ASSERT_GT(h, 0);
  script_.sync_errno = EIO;
  EXPECT_EQ(dos::sync(h), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_IO);
  EXPECT_EQ(dos::sync(h), 0);
  dos::close(h);
  struct Dir {
    int error;
    int got;
  };
  for (Dir d : {Dir{EIO, -1}, Dir{EINVAL, 0}}) {
    script_.sync_errno = d.error;
    EXPECT_EQ(dos::sync_dir("T:\\DATA"), d.got) << d.error;
  }
}

TEST_F(NetworkCalls, AShortTransferIsCompletedOrCountedAsItWent) {
  testing_support::write_file(dir_.file("DATA"), "ab");
  dos::Handle h = dos::open("T:\\DATA", dos::OPEN_READWRITE);
  ASSERT_EQ(dos::seek(h, 2, dos::SEEK_FROM_START), 2);
  script_.short_pwrite = 3;
  EXPECT_EQ(dos::write(h, "0123456789", 10), 10);
  EXPECT_EQ(bytes("DATA"), "ab0123456789") << "the rest lands right after the first part";
  EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_CURRENT), 12);
  // A full disk is a short count, as DOS gives it (here nothing went); any
  // other failure is a failure.
  struct Refused {
    int error;
    int32_t got;
    int dos_error;
  };
  for (Refused r : {Refused{ENOSPC, 0, dos::ERR_NOSPC}, Refused{EIO, -1, dos::ERR_IO}}) {
    script_.pwrite_errno = r.error;
    EXPECT_EQ(dos::write(h, "xy", 2), r.got);
    EXPECT_EQ(dos::last_error(), r.dos_error);
  }
  EXPECT_EQ(bytes("DATA"), "ab0123456789");

  struct Read {
    int32_t from;
    size_t short_by;
    int32_t got;
  };
  char buf[16];
  for (Read r : {Read{10, 0, 2}, Read{0, 3, 3}, Read{12, 0, 0}}) {
    SCOPED_TRACE("read at " + std::to_string(r.from));
    ASSERT_EQ(dos::seek(h, r.from, dos::SEEK_FROM_START), r.from);
    script_.short_pread = r.short_by;
    EXPECT_EQ(dos::read(h, buf, 10), r.got);
    EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_CURRENT), r.from + r.got) << "moved by what was read";
  }
  // Refused after some bytes went, the write counts them, and the position
  // moves by them; the error is kept.
  for (Refused r : {Refused{ENOSPC, 1, dos::ERR_NOSPC}, Refused{EIO, 1, dos::ERR_IO}}) {
    int32_t at = dos::seek(h, 0, dos::SEEK_FROM_END);
    script_.short_pwrite = 1;
    script_.pwrite_errno = r.error;
    EXPECT_EQ(dos::write(h, "xy", 2), r.got);
    EXPECT_EQ(dos::last_error(), r.dos_error);
    EXPECT_EQ(dos::seek(h, 0, dos::SEEK_FROM_CURRENT), at + 1);
  }
  EXPECT_EQ(bytes("DATA"), "ab0123456789xx");
  dos::close(h);
}

// On GlusterFS a read after the page drop takes the server's bytes up to the
// end this machine knew, which may be older than the file's: a read that
// comes back short there asks the length, and reads the rest. Short reads
// are played by the seam; the lengths asked are counted.
int g_lengths_asked = 0;
int g_size_check = -1;  // what the read at the known end tells

TEST_F(NetworkCalls, OnGlusterFsAShortReadAsksTheLengthAndReadsTheRest) {
  static const dos::shared_fs::Calls system = dos::shared_fs::system_calls();
  dos::shared_fs::Calls gluster = system;
  gluster.sharing_of = [](int, uint64_t) { return dos::shared_fs::Sharing::ReadsReachServer; };
  gluster.check_size = [](int) { return g_size_check; };
  gluster.refresh_size = [](int fd) {
    ++g_lengths_asked;
    return system.refresh_size(fd);
  };
  dos::shared_fs::Calls previous = dos::shared_fs::set_calls(gluster);
  g_lengths_asked = 0;
  testing_support::write_file(dir_.file("DATA"), "0123456789");
  dos::Handle h = dos::open("T:\\DATA", dos::OPEN_READWRITE);
  char buf[16] = {};
  struct Read {
    bool lock_first;
    size_t short_by;
    int32_t got;
    int lengths_asked;
  };
  for (Read r : {Read{false, 0, 10, 0}, Read{true, 4, 10, 1}, Read{false, 4, 4, 0}, Read{true, 0, 10, 0}}) {
    SCOPED_TRACE("lock " + std::to_string(r.lock_first) + ", pread cut to " + std::to_string(r.short_by));
    if (r.lock_first) {
      ASSERT_EQ(dos::lock(h, 0, 1), 0);
      ASSERT_EQ(dos::unlock(h, 0, 1), 0);
    }
    ASSERT_EQ(dos::seek(h, 0, dos::SEEK_FROM_START), 0);
    script_.short_pread = r.short_by;
    g_lengths_asked = 0;
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(dos::read(h, buf, 10), r.got);
    EXPECT_EQ(g_lengths_asked, r.lengths_asked);
    EXPECT_EQ(std::string(buf), std::string("0123456789").substr(0, static_cast<size_t>(r.got)))
        << "the rest lands right after the first part";
  }
  // A length looked at is asked unless the read at the known end says it holds.
  for (int check : {-1, 0}) {
    g_size_check = check;
    ASSERT_EQ(dos::lock(h, 0, 1), 0);
    g_lengths_asked = 0;
    EXPECT_EQ(dos::file_length(h), 10);
    EXPECT_EQ(g_lengths_asked, check == 0 ? 0 : 1) << "check " << check;
    ASSERT_EQ(dos::unlock(h, 0, 1), 0);
  }
  g_size_check = -1;
  dos::close(h);
  dos::shared_fs::set_calls(previous);
}

// There a listing brings the attributes of the files it names from the
// server: a file's length is the one a listing read after the file's open
// or last lock gave, asked no further, as long as this process has not
// written it since. A listing read before the open, or before a lock, tells
// nothing of the length now.
int g_size_checks = 0;

TEST_F(NetworkCalls, OnGlusterFsALengthIsTheOneAListingReadSinceTheOpenOrLockBrought) {
  static const dos::shared_fs::Calls system = dos::shared_fs::system_calls();
  dos::shared_fs::Calls gluster = system;
  gluster.sharing_of = [](int, uint64_t) { return dos::shared_fs::Sharing::ReadsReachServer; };
  gluster.check_size = [](int) {
    ++g_size_checks;
    return 0;
  };
  dos::shared_fs::Calls previous = dos::shared_fs::set_calls(gluster);
  testing_support::write_file(dir_.file("USER.IDX"), "0123456789");
  testing_support::write_file(dir_.file("USER.CTL"), "0123");
  struct Case {
    const char* what;
    bool lock_first, write_first;
    int checks_idx, checks_ctl;  // the listing is read at the index's open, before the data file's
  };
  for (Case c : {Case{"opened, listed", false, false, 0, 1}, Case{"a lock since", true, false, 1, 1},
                 Case{"written since", false, true, 1, 1}}) {
    SCOPED_TRACE(c.what);
    dos::Handle idx = dos::open("T:\\USER.IDX", dos::OPEN_READWRITE);
    dos::Handle ctl = dos::open("T:\\USER.CTL", dos::OPEN_READWRITE);
    ASSERT_GT(idx, 0);
    ASSERT_GT(ctl, 0);
    if (c.lock_first) {
      ASSERT_EQ(dos::lock(ctl, 0, 1), 0);
    }
    if (c.write_first) {
      ASSERT_EQ(dos::write(idx, "0", 1), 1);
    }
    g_size_checks = 0;
    EXPECT_EQ(dos::file_length(idx), 10);
    EXPECT_EQ(g_size_checks, c.checks_idx);
    g_size_checks = 0;
    EXPECT_EQ(dos::file_length(ctl), 4);
    EXPECT_EQ(g_size_checks, c.checks_ctl);
    if (c.lock_first) {
      ASSERT_EQ(dos::unlock(ctl, 0, 1), 0);
    }
    dos::close(ctl);
    dos::close(idx);
  }
  dos::shared_fs::set_calls(previous);
}

}  // namespace
