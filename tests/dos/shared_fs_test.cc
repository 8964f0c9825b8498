// Files on a network file system: after a granted lock, and after an open,
// the cached pages of every shared file are dropped and their lengths asked
// again (before each file's next read or length); before a release or a
// close what was written is synced; a failed sync is reported, at once and
// from then on. Local files get none of it. The
// unit's system calls are replaced by recording ones; DOS_NETWORK forces a
// local test directory to count as shared.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/shared_fs.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;

constexpr unsigned RW = dos::OPEN_READWRITE | dos::OPEN_DENYNONE;

// What the unit asked of the system, in order ("drop 7", "size 7",
// "sync 7"), and whether the file was locked (by anyone) at that moment.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<bool> locked_then;
  std::string probe_path;  // the file whose lock state is recorded
  bool fail_sync = false;
  int ends = 0;     // listings read to their end
  int unlists = 0;  // listings ended
};
Recorder* g_rec = nullptr;

// True when another open file of probe_path could not lock byte 0 (asked
// of the system itself: an open through the dos layer would join the unit's
// files).
#if defined(_WIN32)
bool probe_locked() {
  if (g_rec->probe_path.empty()) return false;
  HANDLE h = ::CreateFileA(g_rec->probe_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  OVERLAPPED at = {};
  bool locked = !::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  if (!locked) ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  return locked;
}
#else
bool probe_locked() {
  if (g_rec->probe_path.empty()) return false;
  int fd = ::open(g_rec->probe_path.c_str(), O_RDONLY);
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}
#endif

int record(const char* what, int fd) {
  g_rec->calls.push_back(std::string(what) + " " + std::to_string(fd));
  g_rec->locked_then.push_back(probe_locked());
  return 0;
}

const dos::shared_fs::Calls kSystem = dos::shared_fs::system_calls();
const dos::shared_fs::Calls kRecording = {
    [](int fd) { return record("drop", fd); },
    [](int fd) { return record("size", fd); },
    [](int fd) {
      record("check", fd);
      return -1;
    },
    [](int fd) {
      record("sync", fd);
      return g_rec->fail_sync ? -1 : 0;
    },
    [](const std::string& dir) {
      g_rec->calls.push_back("list " + dir.substr(dir.rfind('/') + 1));
      g_rec->locked_then.push_back(probe_locked());
      return kSystem.open_listing(dir);
    },
    [](void* listing, dos::shared_fs::Entry& entry) {
      if (kSystem.next_entry(listing, entry)) return true;
      ++g_rec->ends;
      return false;
    },
    [](void* listing) {
      ++g_rec->unlists;
      kSystem.close_listing(listing);
    },
    kSystem.sharing_of,
    kSystem.other_server_file,
    kSystem.handles_shared_at,
    kSystem.handles_shared_here,
    kSystem.kind_at,
    kSystem.options_at,
};

class SharedFs : public testing::Test {
 protected:
  SharedFs() {
    g_rec = &rec_;
    previous_ = dos::shared_fs::set_calls(kRecording);
    fake_.set_var("DOS_DRIVE_T", dir_.path());
  }
  ~SharedFs() override {
    dos::shared_fs::set_calls(previous_);
    g_rec = nullptr;
  }
  std::string fd(dos::Handle h) const { return std::to_string(h); }

  TempDir dir_;
  FakeEnv fake_;
  Recorder rec_;
  dos::shared_fs::Calls previous_;
};

TEST_F(SharedFs, ALockFreshensEveryOpenSharedFileAndAReleaseSyncsTheWrittenOnes) {
  fake_.set_var("DOS_NETWORK", "1");
  rec_.probe_path = dir_.file("DATA");
  dos::Handle data = dos::open("T:\\DATA", RW | dos::OPEN_CREATE);
  dos::Handle index = dos::open("T:\\INDEX", RW | dos::OPEN_CREATE);
  ASSERT_GT(data, 4);
  ASSERT_GT(index, 4);
  char byte;
  ASSERT_EQ(dos::read(index, &byte, 1), 0);
  ASSERT_EQ(dos::read(index, &byte, 1), 0);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"drop " + fd(index), "size " + fd(index)}))
      << "a new handle is made fresh before its first read, once";
  rec_.calls.clear();
  rec_.locked_then.clear();

  // Two locks in a row, as an operation takes them; then each file is made
  // fresh before its first read or length, once.
  ASSERT_EQ(dos::lock(data, 0, 1), 0);
  ASSERT_EQ(dos::lock(index, 0, 1), 0);
  EXPECT_TRUE(rec_.calls.empty());
  ASSERT_EQ(dos::read(index, &byte, 1), 0);
  ASSERT_EQ(dos::read(index, &byte, 1), 0);
  ASSERT_EQ(dos::file_length(data), 0);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"drop " + fd(index), "size " + fd(index), "drop " + fd(data),
                                                   "size " + fd(data)}));
  EXPECT_EQ(rec_.locked_then, std::vector<bool>(4, true)) << "dropped while the lock is held";

  rec_.calls.clear();
  rec_.locked_then.clear();
  ASSERT_EQ(dos::write(index, "x", 1), 1);  // written under data's lock, as an add writes its slot
  ASSERT_EQ(dos::unlock(index, 0, 1), 0);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"sync " + fd(index)});
  EXPECT_EQ(rec_.locked_then, std::vector<bool>{true}) << "synced before the data lock was released";
  rec_.calls.clear();
  ASSERT_EQ(dos::unlock(data, 0, 1), 0);
  EXPECT_TRUE(rec_.calls.empty()) << "nothing written since: no sync";

  ASSERT_EQ(dos::write(data, "y", 1), 1);
  EXPECT_EQ(dos::close(data), 0);
  EXPECT_EQ(dos::close(index), 0);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"sync " + fd(data)}) << "a close releases locks: it syncs first";
}

// The lock released is the written handle's own: the sync still comes
// first, while the lock keeps every other node out.
TEST_F(SharedFs, AReleaseOfTheWrittenHandlesOwnLockSyncsFirst) {
  fake_.set_var("DOS_NETWORK", "1");
  rec_.probe_path = dir_.file("DATA");
  dos::Handle data = dos::open("T:\\DATA", RW | dos::OPEN_CREATE);
  ASSERT_EQ(dos::lock(data, 0, 1), 0);
  ASSERT_EQ(dos::write(data, "x", 1), 1);
  rec_.calls.clear();
  rec_.locked_then.clear();
  ASSERT_EQ(dos::unlock(data, 0, 1), 0);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"sync " + fd(data)});
  EXPECT_EQ(rec_.locked_then, std::vector<bool>{true}) << "synced before its own lock was released";
  dos::close(data);
}

TEST_F(SharedFs, ARefusedLockFreshensNothing) {
  fake_.set_var("DOS_NETWORK", "1");
  dos::Handle a = dos::open("T:\\DATA", RW | dos::OPEN_CREATE);
  dos::Handle b = dos::open("T:\\DATA", RW);
  ASSERT_EQ(dos::lock(a, 0, 1), 0);
  ASSERT_EQ(dos::file_length(b), 0);
  std::vector<std::string> expected{"drop " + fd(b), "size " + fd(b)};
#if defined(__linux__)
  // The Linux layer checks the name of b's open in the listing.
  expected.insert(expected.begin(), "list " + dir_.path().substr(dir_.path().rfind('/') + 1));
#endif
  EXPECT_EQ(rec_.calls, expected) << "b's open checked its name; a lock granted through any handle";
  rec_.calls.clear();
  EXPECT_EQ(dos::lock(b, 0, 1), -1);
  ASSERT_EQ(dos::file_length(b), 0);
  EXPECT_TRUE(rec_.calls.empty());
  dos::close(b);
  dos::close(a);
}

// Local files, by the file system or by DOS_NETWORK=0, get none of it.
TEST_F(SharedFs, LocalFilesAskNothing) {
  for (const char* setting : {"", "0"}) {
    if (*setting == '\0') {
      fake_.unset_var("DOS_NETWORK");
    } else {
      fake_.set_var("DOS_NETWORK", setting);
    }
    rec_.calls.clear();
    dos::Handle h = dos::open("T:\\DATA", RW | dos::OPEN_CREATE);
    ASSERT_EQ(dos::lock(h, 0, 1), 0);
    ASSERT_EQ(dos::write(h, "x", 1), 1);
    ASSERT_EQ(dos::file_length(h), 1);
    ASSERT_EQ(dos::unlock(h, 0, 1), 0);
    ASSERT_EQ(dos::close(h), 0);
    EXPECT_TRUE(rec_.calls.empty()) << "DOS_NETWORK=" << setting;
  }
}

#if defined(__linux__)
// A FUSE mount's files are read side by side, unless DOS_NETWORK=0 takes
// every file as local (as it keeps them from the care for shared files).
TEST_F(SharedFs, DosNetworkZeroAlsoKeepsFuseFilesFromBeingReadSideBySide) {
  dos::shared_fs::Calls fuse = kRecording;
  fuse.kind_at = [](const char*) -> const char* { return "FUSE"; };
  dos::shared_fs::set_calls(fuse);
  for (const char* setting : {"", "1", "0"}) {
    if (*setting == '\0') {
      fake_.unset_var("DOS_NETWORK");
    } else {
      fake_.set_var("DOS_NETWORK", setting);
    }
    EXPECT_EQ(dos::reads_side_by_side("T:\\GTMDIR.BBS"), std::string(setting) != "0") << "DOS_NETWORK=" << setting;
  }
}
#endif

// The kernel reports a lost write once; the handle goes on reporting it, and
// the lock is released all the same, so that other nodes are not kept out.
// The failing sync is the release's, or one before the first read under the
// lock (the refresh there would sync the handle and swallow the failure).
TEST_F(SharedFs, AFailedSyncIsReportedAtTheReleaseAndAfter) {
  fake_.set_var("DOS_NETWORK", "1");
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "synced before a read" : "synced at the release");
    rec_.calls.clear();
    dos::Handle h = dos::open("T:\\DATA", RW | dos::OPEN_CREATE);
    ASSERT_EQ(dos::lock(h, 0, 1), 0);
    ASSERT_EQ(dos::write(h, "x", 1), 1);
    rec_.fail_sync = true;
    if (read_first) {
      char byte;
      ASSERT_EQ(dos::read(h, &byte, 1), 0);
      EXPECT_EQ(rec_.calls, (std::vector<std::string>{"sync " + fd(h), "drop " + fd(h), "size " + fd(h)}));
      rec_.fail_sync = false;
    }
    EXPECT_EQ(dos::unlock(h, 0, 1), -1);
    EXPECT_EQ(dos::last_error(), dos::ERR_IO);

    dos::Handle other = dos::open("T:\\DATA", RW);
    EXPECT_EQ(dos::lock(other, 0, 1), 0) << "released despite the failure";
    EXPECT_EQ(dos::unlock(other, 0, 1), -1) << "any release while the lost write's handle is open";
    dos::close(other);

    rec_.fail_sync = false;
    rec_.calls.clear();
    EXPECT_EQ(dos::close(h), -1);
    EXPECT_EQ(dos::last_error(), dos::ERR_IO);
    EXPECT_TRUE(rec_.calls.empty()) << "no second sync to report success on";

    dos::Handle again = dos::open("T:\\DATA", RW);  // likely the same descriptor number
    ASSERT_EQ(dos::lock(again, 0, 1), 0);
    EXPECT_EQ(dos::unlock(again, 0, 1), 0) << "a new handle starts clean";
    dos::close(again);
  }
}

#if defined(__linux__)  // the listing of a shared directory is the Linux layer's (a Windows client lists nothing)
// On GlusterFS a read after a lock drops the pages and asks no length; what
// the handle wrote is synced before the drop, where a failure is kept.
TEST_F(SharedFs, OnGlusterFsAReadAfterALockSyncsTheHandlesWritesFirst) {
  dos::shared_fs::Calls gluster = kRecording;
  gluster.sharing_of = [](int, uint64_t) { return dos::shared_fs::Sharing::ReadsReachServer; };
  dos::shared_fs::set_calls(gluster);
  dos::Handle h = dos::open("T:\\DATA", RW | dos::OPEN_CREATE);
  ASSERT_EQ(dos::lock(h, 0, 1), 0);
  ASSERT_EQ(dos::write(h, "x", 1), 1);
  rec_.calls.clear();
  rec_.fail_sync = true;
  char byte;
  ASSERT_EQ(dos::seek(h, 0, dos::SEEK_FROM_START), 0);
  ASSERT_EQ(dos::read(h, &byte, 1), 1);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"sync " + fd(h), "drop " + fd(h)}));
  rec_.fail_sync = false;
  EXPECT_EQ(dos::unlock(h, 0, 1), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_IO);
  dos::close(h);
}

// A directory's listing is read once per operation: the opens of a pair and
// the check of the index's name share it, until a lock is granted, a file
// there is closed, or this process changes a name there.
TEST_F(SharedFs, OneListingServesADirectoryForAnOperation) {
  fake_.set_var("DOS_NETWORK", "1");
  dos::close(dos::open("T:\\USER.IDX", RW | dos::OPEN_CREATE));
  dos::close(dos::open("T:\\USER.CTL", RW | dos::OPEN_CREATE));
  const std::string list = "list " + dir_.path().substr(dir_.path().rfind('/') + 1);
  auto lists = [&] { return std::count(rec_.calls.begin(), rec_.calls.end(), list); };
  rec_.calls.clear();
  dos::Handle idx = dos::open("T:\\USER.IDX", RW);
  dos::Handle dat = dos::open("T:\\USER.CTL", RW);
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_EQ(lists(), 1);
  ASSERT_EQ(dos::lock(dat, 0, 1), 0);
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_EQ(lists(), 2) << "read again after the lock, once";
  ASSERT_EQ(dos::lock(idx, 0, 1), 0);
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_EQ(lists(), 2) << "the operation's second lock keeps the listing read under its first";
  ASSERT_EQ(dos::unlock(idx, 0, 1), 0);
  ASSERT_EQ(dos::unlock(dat, 0, 1), 0);
  ASSERT_EQ(dos::lock(dat, 0, 1), 0);
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_EQ(lists(), 3) << "the next operation's first lock reads it again";
  ASSERT_EQ(dos::unlock(dat, 0, 1), 0);
  dos::close(dos::open("T:\\USER.NDX", RW | dos::OPEN_CREATE));  // a new name, then a close there
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_EQ(lists(), 4);
  ASSERT_EQ(dos::replace("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_FALSE(dos::same_file(idx, "T:\\USER.IDX")) << "a name this process moved is read afresh";
  dos::close(idx);
  dos::close(dat);
}

// A listing is read as far as the names looked for, and no further (the
// last read of a listing asks the server only to be told that it ends): a
// name not among the entries read so far is read on for. It is ended when
// the operation's files there are closed.
TEST_F(SharedFs, AListingIsReadOnlyAsFarAsTheNamesLookedFor) {
  fake_.set_var("DOS_NETWORK", "1");
  for (int i = 0; i < 40; ++i) testing_support::write_file(dir_.file("F" + std::to_string(i)), "");
  std::vector<std::string> in_order;  // as the system lists them
  DIR* d = ::opendir(dir_.path().c_str());
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == 'F') in_order.push_back(e->d_name);
  }
  ::closedir(d);
  rec_.calls.clear();
  dos::Handle first = dos::open(("T:\\" + in_order.front()).c_str(), RW);
  dos::Handle last = dos::open(("T:\\" + in_order.back()).c_str(), RW);
  ASSERT_GT(first, 0);
  ASSERT_GT(last, 0);
  const std::string list = "list " + dir_.path().substr(dir_.path().rfind('/') + 1);
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), list), 1);
  EXPECT_EQ(rec_.ends, 0) << "read to its end though both names were found";
  dos::close(last);
  dos::close(first);
  EXPECT_EQ(rec_.unlists, 1);
}

// An operation that takes no lock keeps its listing two ticks of the dos
// clock at most, so a long one still sees a name another machine moved.
TEST_F(SharedFs, AListingLivesTwoTicksOfTheDosClock) {
  fake_.set_var("DOS_NETWORK", "1");
  dos::Handle idx = dos::open("T:\\USER.IDX", RW | dos::OPEN_CREATE);
  const std::string list = "list " + dir_.path().substr(dir_.path().rfind('/') + 1);
  auto lists = [&] { return std::count(rec_.calls.begin(), rec_.calls.end(), list); };
  rec_.calls.clear();
  for (uint64_t at_ms : {0, 60, 109}) {  // ticks 0, 1, 1
    fake_.advance_ms(at_ms - fake_.now_ms());
    EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  }
  EXPECT_EQ(lists(), 1);
  fake_.advance_ms(1);  // 110 ms: tick 2
  EXPECT_TRUE(dos::same_file(idx, "T:\\USER.IDX"));
  EXPECT_EQ(lists(), 2);
  dos::close(idx);
}
#endif

// The index swap: a handle whose name another file was renamed in under is
// no longer the file of that name, shared or not.
TEST_F(SharedFs, SameFileFollowsTheDirectorysListing) {
  fake_.set_var("DOS_NETWORK", "1");
  dos::Handle h = dos::open("T:\\USER.IDX", RW | dos::OPEN_CREATE);
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.IDX"));
  dos::close(dos::open("T:\\USER.NDX", RW | dos::OPEN_CREATE));
  ASSERT_EQ(dos::rename("T:\\USER.IDX", "T:\\USER.BAK"), 0);
  ASSERT_EQ(dos::rename("T:\\USER.NDX", "T:\\USER.IDX"), 0);
  EXPECT_FALSE(dos::same_file(h, "T:\\USER.IDX"));
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.BAK"));
  dos::close(h);
}

#if defined(__linux__)  // making a symbolic link takes a privilege on Windows
// A name that is a symbolic link is listed as the link: it is taken as the
// file it leads to, opened and emptied, not refused as stale.
TEST_F(SharedFs, ASymbolicLinkLeadsToItsFile) {
  fake_.set_var("DOS_NETWORK", "1");
  testing_support::write_file(dir_.file("REAL.CTL"), "contents");
  ASSERT_EQ(::symlink("REAL.CTL", dir_.file("USER.CTL").c_str()), 0);
  dos::Handle h = dos::open("T:\\USER.CTL", RW);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(dos::same_file(h, "T:\\USER.CTL"));
  dos::close(h);
  h = dos::open("T:\\USER.CTL", RW | dos::OPEN_CREATE | dos::OPEN_TRUNC);
  ASSERT_GT(h, 0);
  dos::close(h);
  EXPECT_EQ(testing_support::read_file(dir_.file("REAL.CTL")), "");
}
#endif

TEST(SharedFsKind, LocalDirectoriesAndMissingPaths) {
  TempDir dir;
  EXPECT_STREQ(dos::shared_fs::kind_of(dir.path().c_str()), "local");
  EXPECT_EQ(dos::shared_fs::kind_of(dir.file("missing/deeper").c_str()), nullptr);
}

#if !defined(_WIN32)
// The mount table is read for an SMB mount only where the kernel has the
// client's type at all: a list that names it, under either name, must say so.
TEST(SharedFsKind, TheKernelsTypesTellWhetherAnSmbMountCanBeHere) {
  struct Case {
    const char* types;
    bool smb;
  };
  const Case cases[] = {
      {"nodev\tsysfs\nnodev\tproc\n\text4\nnodev\tfuse\n", false},
      {"nodev\tsysfs\n\tcifs\nnodev\tsmb3\n", true},
      {"nodev\tsysfs\nnodev\tsmb3\n", true},  // the client's other name alone
      {"nodev\tproc\n\tcifs", true},           // the last line without its break
      {"nodev\tcifsx\n\tsmb\n\tnotcifs\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::shared_fs::lists_smb_client(c.types), c.smb) << c.types;
}
#endif

}  // namespace
