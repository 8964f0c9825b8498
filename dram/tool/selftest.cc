// dram selftest DIR [DIR2]: whether a directory is safe for nodes to share.
//
// DIR2, when given, reaches the same directory another way: a second mount
// of the network file system, on this machine, standing for another one.
// A test database is made in the directory through DIR and worked on
// through both paths: a lock taken through one path must keep the other
// out (also after another handle of its machine was refused the lock), a
// file written under a lock through one must be read so at once
// through the other, as must an add through the engine, and two
// processes, one per path, adding and deleting side by side (one of them
// rebuilding the index halfway) must leave every record where it belongs
// and a database the checker finds clean. The files are removed at the end.
// With DIR alone both sides use DIR: what one machine's processes see.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dos/process.h"
#include "dos/shared_fs.h"
#include "dram/check.h"
#include "dram/tool/commands.h"
#include "dram/tool/mount_settings.h"

namespace dram_tool {

namespace {

constexpr int kReadBackRounds = 30;
constexpr int kSideBySideAdds = 40;  // per process; every third is deleted again
constexpr uint32_t kAppearWaitMs = 5000;
// Results of a side-by-side process beyond its count of wrong answers.
constexpr int kRebuildInUse = 254;
constexpr int kEngineFailed = 255;

// One side of the test: the test database as reached through one path.
struct Side {
  std::string dir;  // as given
  Target target;
};

std::string caller_name(int side, int n) { return "SELFTEST " + std::to_string(side) + " CALLER " + std::to_string(n); }

bool set_key(Block& b, const std::string& name) {
  if (name.size() >= sizeof b->USER_REC->USER_NAME) return false;
  std::strcpy(b->STRING_KEY, name.c_str());
  return true;
}

// Adds a live caller record of that name and nothing else.
int16_t add(Block& b, const std::string& name) {
  if (!set_key(b, name)) return -1;
  std::memset(b->USER_REC, 0, sizeof(dram::USER_RECORD));
  std::strcpy(b->USER_REC->USER_NAME, b->STRING_KEY);
  return b.op(dram::DRAM_CODE_ADD);
}

// "live", "deleted", "absent", or "trouble" when the read failed.
std::string state_of(Block& b, const std::string& name) {
  if (!set_key(b, name)) return "trouble";
  b->BINARY_KEY = 0;
  int16_t status = b.op(dram::DRAM_CODE_READ);  // the record's delete byte, or -1
  if (status == 0) return "live";
  if (status == 1) return "deleted";
  return status == -1 ? "absent" : "trouble";
}

// The file system each path is on, whether the engine treats it as shared,
// and for an SMB or NFS mount the settings that matter. False when a path
// cannot be asked about; each faulty setting is a line of setting_faults.
bool tell_file_systems(const std::vector<Side>& sides, std::vector<std::string>* setting_faults) {
  for (const Side& s : sides) {
    const char* kind = dos::shared_fs::kind_of(s.dir.c_str());
    if (kind == nullptr) {
      report_error("selftest: cannot reach " + s.dir + ": " + dos::error_text(dos::ERR_NOENT));
      return false;
    }
    bool local = std::string(kind) == "local";
    std::string options = dos::shared_fs::mount_options(s.dir.c_str());
    std::optional<MountSettings> m;
    if (std::string(kind) == "SMB") m = smb_settings(options);
    if (std::string(kind) == "NFS") m = nfs_settings(options);
    write_out(s.dir + ": " + (local ? "a local file system" : std::string("a ") + kind + " file system") +
              (m && !options.empty() ? " (" + m->shown + ")" : "") + "\n");
    if (m && !options.empty()) {
      for (const std::string& f : m->faults) setting_faults->push_back("the mount of " + s.dir + ": " + f);
    }
  }
  const char* forced = dos::getenv("DOS_NETWORK");
  if (forced != nullptr && (std::strcmp(forced, "0") == 0 || std::strcmp(forced, "1") == 0)) {
    write_out(std::string("DOS_NETWORK=") + forced + ": the engine treats every file as " +
              (forced[0] == '1' ? "shared" : "local, whatever its file system") + "\n");
  }
  return true;
}

// Waits for the test database made through the first side to show through
// the second. False when it never does.
bool same_directory(const Side& second) {
  std::string data = file_of(second.target, ".CTL");
  for (uint32_t waited = 0; waited < kAppearWaitMs; waited += 100) {
    if (dos::file_exists(data.c_str())) return true;
    dos::delay_ms(100);
  }
  return dos::file_exists(data.c_str());
}

// A lock taken through the first side must keep the second out, and be
// gone for it once released.
bool locks_reach_across(const std::vector<Side>& sides) {
  std::string a = file_of(sides[0].target, ".CTL"), b = file_of(sides[1].target, ".CTL");
  dos::Handle ha = dos::open(a.c_str(), dos::OPEN_READWRITE | dos::OPEN_DENYNONE);
  dos::Handle hb = dos::open(b.c_str(), dos::OPEN_READWRITE | dos::OPEN_DENYNONE);
  bool ok = ha > 0 && hb > 0 && dos::lock(ha, 0, 1) == 0;
  if (ok) {
    ok = dos::lock(hb, 0, 1) != 0 && dos::last_error() == dos::ERR_LOCKED;
    dos::unlock(ha, 0, 1);
  }
  if (ok) {
    ok = dos::lock(hb, 0, 1) == 0;
    dos::unlock(hb, 0, 1);
  }
  if (ha > 0) dos::close(ha);
  if (hb > 0) dos::close(hb);
  return ok;
}

// A lock refused to a second handle of this machine must leave the first
// handle's lock keeping the other path out. The Linux SMB client (6.1)
// gives two opens of one name with the same flags one server handle, and
// while it holds a lease on the file it keeps the locks taken through it
// on this machine: a second handle's try at a lock the first holds passes
// the client's own check (one server handle, and locks of an open file
// description), is refused by the kernel after it, and stays in the
// client's list all the same. When the other path's open breaks the lease
// the client sends that list to the server, which refuses it whole, and
// the first lock is then held nowhere but here. The file is made afresh
// through the first path, so that its client holds the lease.
bool locks_survive_a_refused_try(const std::vector<Side>& sides) {
  std::string a = file_of(sides[0].target, ".LCK"), b = file_of(sides[1].target, ".LCK");
  constexpr unsigned kRw = dos::OPEN_READWRITE | dos::OPEN_DENYNONE;
  dos::Handle made = dos::open(a.c_str(), kRw | dos::OPEN_CREATE | dos::OPEN_TRUNC);
  if (made > 0) dos::close(made);
  dos::Handle first = made > 0 ? dos::open(a.c_str(), kRw) : -1;
  dos::Handle second = first > 0 ? dos::open(a.c_str(), kRw) : -1;
  bool ok = second > 0 && dos::lock(first, 0, 1) == 0;
  if (ok) {
    ok = dos::lock(second, 0, 1) != 0;
    dos::Handle other = ok ? dos::open(b.c_str(), kRw) : -1;
    ok = other > 0 && dos::lock(other, 0, 1) != 0 && dos::last_error() == dos::ERR_LOCKED;
    if (other > 0) dos::close(other);
    dos::unlock(first, 0, 1);
  }
  if (first > 0) dos::close(first);
  if (second > 0) dos::close(second);
  return ok;
}

// A plain file written under a lock through the first side, and read under
// a lock through the second right after: the file system's own part of
// coherence. This machine's cached pages are dropped after each lock; a
// cache that keeps old contents beyond that (a client-side content cache of
// the network file system) shows here. The number of stale reads, or -1
// when the file could not be used.
int stale_plain_reads(const std::vector<Side>& sides) {
  std::string a = file_of(sides[0].target, ".TST"), b = file_of(sides[1].target, ".TST");
  constexpr unsigned kRw = dos::OPEN_READWRITE | dos::OPEN_DENYNONE;
  dos::Handle writer = dos::open(a.c_str(), kRw | dos::OPEN_CREATE | dos::OPEN_TRUNC);
  bool ok = writer > 0;
  auto transfer = [&](dos::Handle h, bool write, int32_t* v) {
    if (!ok || dos::lock(h, 0, 1) != 0) return false;
    bool moved = dos::seek(h, 0, dos::SEEK_FROM_START) == 0 &&
                 (write ? dos::write(h, v, sizeof *v) : dos::read(h, v, sizeof *v)) == sizeof *v;
    return dos::unlock(h, 0, 1) == 0 && moved;
  };
  // The first value is sent (the release syncs it) before the reader opens
  // the file: a client that keeps contents takes them in at the open, and
  // one that met an empty file would have nothing to keep.
  int32_t value = 0;
  ok = transfer(writer, true, &value);
  dos::Handle reader = ok ? dos::open(b.c_str(), kRw) : -1;
  int stale = 0;
  ok = reader > 0 && transfer(reader, false, &value);  // the reader's caches, warm
  for (int32_t n = 1; ok && n <= kReadBackRounds; ++n) {
    value = n;
    ok = transfer(writer, true, &value) && transfer(reader, false, &value);
    if (value != n) ++stale;
  }
  if (writer > 0) dos::close(writer);
  if (reader > 0) dos::close(reader);
  return ok ? stale : -1;
}

// The host's programs read the shared files too, so the plain reads get the
// page drop only: not the sync by which the engine also learns a length,
// and which on some clients makes their content cache check itself.
// Nor the listing that stands for the three on GlusterFS.
int stale_file_reads(const std::vector<Side>& sides) {
  static dos::shared_fs::Calls care;
  care = dos::shared_fs::set_calls(dos::shared_fs::Calls{});
  dos::shared_fs::Calls pages_only = care;
  pages_only.refresh_size = [](int) { return 0; };
  pages_only.sharing_of = [](int fd, uint64_t dev) {
    dos::shared_fs::Sharing told = care.sharing_of(fd, dev);
    return told == dos::shared_fs::Sharing::Local ? told : dos::shared_fs::Sharing::Network;
  };
  dos::shared_fs::set_calls(pages_only);
  int stale = stale_plain_reads(sides);
  dos::shared_fs::set_calls(care);
  return stale;
}

// Adds through the first side, each read back at once through the second
// (whose caches were warmed first). The number of stale reads, or -1 when
// the engine failed.
int stale_read_backs(const std::vector<Side>& sides) {
  Block writer(sides[0].target), reader(sides[1].target);
  if (!open_block(writer, sides[0].target) || !open_block(reader, sides[1].target)) return -1;
  if (state_of(reader, "SELFTEST NOBODY") == "trouble") return -1;
  int stale = 0;
  for (int n = 0; n < kReadBackRounds; ++n) {
    if (add(writer, caller_name(9, n)) != 0) return -1;
    if (state_of(reader, caller_name(9, n)) != "live") ++stale;
  }
  return stale;
}

// The side-by-side processes wait for each other's locks often; quietly,
// and long enough for a slow mount.
dram::LockWait patient_wait() {
  dram::LockWait patient;
  patient.retries = 60;
  return patient;
}

// Names the test database base in dir as one side does.
bool name_side(HostDrives* drives, const std::string& given, const std::string& base, Side* side,
               std::string* error) {
  side->dir = given;
  std::string dir = given.empty() || given[0] == '/' ? given : "./" + given;
  return name_database(drives, dir + "/" + base, "user", &side->target, error);
}

// Says what the engine answered to one step of a side-by-side process
// (its status, with the system's error for an I/O error), and gives the
// process's result for an engine that failed.
int engine_failed(int id, const std::string& what, int16_t status) {
  report_error("selftest: side-by-side process " + std::to_string(id) + ": " + what + ": " + failure_cause(status));
  return kEngineFailed;
}

// One process of the side-by-side run (args: the side's directory as
// given, the base name, the side's number): adds its callers, deletes every
// third again, and reads each back as it goes; side 0 rebuilds the index
// halfway. Its result is the number of wrong answers (at most 250),
// kRebuildInUse when all went right but the rebuild found the index in use
// (another process of this machine held it open on a system that then
// refuses the swap: the old index stays, as it must), or kEngineFailed.
// The child names its side afresh, with drives of its own (on Windows it
// is a new start of the program).
int side_by_side_worker(const std::vector<std::string>& args) {
  if (args.size() != 3) return kEngineFailed;
  HostDrives drives;
  Side side;
  std::string error;
  if (!name_side(&drives, args[0], args[1], &side, &error)) return kEngineFailed;
  dram::set_lock_wait(patient_wait());
  int id = args[2] == "0" ? 0 : 1;
  Block b(side.target);
  if (!b.allocated()) return engine_failed(id, "no memory for a block", -1);
  if (int16_t opened = b.op(dram::DRAM_CODE_OPEN); opened != 0) return engine_failed(id, "open", opened);
  int wrong = 0;
  bool in_use = false;
  for (int n = 0; n < kSideBySideAdds; ++n) {
    std::string name = caller_name(id, n);
    if (int16_t added = add(b, name); added != 0) return engine_failed(id, "add of " + name, added);
    if (state_of(b, name) != "live") ++wrong;
    if (n % 3 == 0) {
      int16_t deleted = set_key(b, name) ? b.op(dram::DRAM_CODE_DELETE) : -1;
      if (deleted != 0) return engine_failed(id, "delete of " + name, deleted);
      std::string now = state_of(b, name);
      if (now != "deleted" && now != "absent") ++wrong;
    }
    // Where the system refuses to replace an index that another process
    // has open (Windows, SMB), the rebuild says so and the old index stays.
    if (id == 0 && n == kSideBySideAdds / 2) {
      int16_t rebuilt = b.op(dram::DRAM_CODE_REORG);
      in_use = rebuilt == dram::DRAM_INDEX_IN_USE;
      if (rebuilt != 0 && !in_use) return engine_failed(id, "rebuild", rebuilt);
    }
  }
  if (wrong > 0) return wrong > 250 ? 250 : wrong;
  return in_use ? kRebuildInUse : 0;
}

struct SideBySide {
  int wrong = 0;        // wrong answers the processes saw, and records not where they belong
  int faults = 0;       // the checker's faults
  bool failed = false;  // a process or the engine failed
  bool in_use = false;  // the rebuild found the index in use, and kept it
};

// Runs the two processes, then reads every caller through the other side
// and checks the database.
const dos::ChildBodyName side_by_side_name("dram_selftest_side", side_by_side_worker);

SideBySide side_by_side(const std::vector<Side>& sides, const std::string& base) {
  SideBySide r;
  int children[2];
  for (int id = 0; id < 2; ++id) {
    const Side& side = sides[static_cast<size_t>(id)];
    children[id] = dos::start_child("dram_selftest_side", {side.dir, base, std::to_string(id)});
  }
  for (int id : children) {
    int result = id < 0 ? -1 : dos::wait_child(id);
    if (result < 0 || result == kEngineFailed) r.failed = true;
    if (result == kRebuildInUse) r.in_use = true;
    if (result > 0 && result <= 250) r.wrong += result;
  }
  for (int id = 0; id < 2; ++id) {
    Block b(sides[static_cast<size_t>(1 - id)].target);
    if (!b.allocated() || b.op(dram::DRAM_CODE_OPEN) != 0) {
      r.failed = true;
      return r;
    }
    for (int n = 0; n < kSideBySideAdds; ++n) {
      std::string now = state_of(b, caller_name(id, n));
      bool right = n % 3 == 0 ? now == "deleted" || now == "absent" : now == "live";
      if (!right) ++r.wrong;
    }
  }
  Block b(sides[1].target);
  dram::CHECK_REPORT report;
  if (!b.allocated() || dram::DRAM_CHECK(b.get(), &report) != 0) {
    r.failed = true;
  } else {
    r.faults = static_cast<int>(report.faults.size());
  }
  return r;
}

void remove_test_files(const Side& side) {
  for (const char* extension : {".CTL", ".IDX", ".BAK", ".BKW", ".NDX", ".TST", ".LCK"}) {
    std::string name = file_of(side.target, extension);
    if (dos::file_exists(name.c_str())) dos::remove(name.c_str());
  }
}

// What to look at, by the kind of file system.
std::string settings_hint(const std::string& kind) {
  const char* forced = dos::getenv("DOS_NETWORK");
  if (kind != "local" && forced != nullptr && std::strcmp(forced, "0") == 0) {
    return "look at: DOS_NETWORK=0, which keeps the engine from dropping this machine's cached pages\n";
  }
  if (kind == "FUSE") {
    return "look at: the volume's caches (GlusterFS: performance.quick-read off, or features.cache-invalidation,\n"
           "  performance.cache-invalidation and performance.quick-read-cache-invalidation on), and that the\n"
           "  client passes byte-range locks to its server\n";
  }
  if (kind == "NFS") {
    return "look at: the mount options (no nolock or local_lock; no nocto), and that the lock service runs\n"
           "  on the server (NFSv3: rpc.statd and the lock manager)\n";
  }
  if (kind == "SMB") {
    return "look at: the mount options (vers=3.1.1, nolease, cache=strict or cache=none, no nobrl; for this\n"
           "  test two mounts each with nosharesock, or they share one connection) and the server's\n"
           "  settings (Samba: posix locking = yes, its default, so that the server's own processes see the\n"
           "  locks; strict locking auto, the default, or yes)\n";
  }
  return "look at: whether DIR and DIR2 are one directory, and whether its file system keeps byte-range locks\n";
}

// Whose the problems are: the mount's settings named, or for a mount set
// as tested, the engine's own; then what to look at.
std::string blame(const std::string& kind, const std::vector<std::string>& setting_faults,
                  const std::vector<std::string>& problems) {
  if (!setting_faults.empty()) return "cause: the mount's settings above; mend them first\n" + settings_hint(kind);
  if ((kind == "SMB" || kind == "NFS") && !problems.empty()) {
    return "cause: the engine's own, as far as this machine tells: the mount's settings are the tested ones\n"
           "  (the server's are not seen from here)\n" +
           settings_hint(kind);
  }
  return settings_hint(kind);
}

// The tests in order; each problem found is a line of problems.
int run_tests(const std::vector<Side>& sides, const std::string& base, std::vector<std::string>* problems) {
  Block maker(sides[0].target);
  if (!maker.allocated() || maker.op(dram::DRAM_CODE_CREATE) != 0) {
    report_error("selftest: cannot create a test database in " + sides[0].dir + ": " +
                 dos::error_text(dos::last_error()));
    return kExitTrouble;
  }
  maker.op(dram::DRAM_CODE_CLOSE);
  if (!same_directory(sides[1])) {
    problems->push_back(sides[1].dir + " does not show what was made through " + sides[0].dir +
                        ": they are not one directory");
    return kExitNo;
  }
  bool locks = locks_reach_across(sides);
  write_out(std::string("locks: a lock taken through one path ") + (locks ? "keeps" : "does NOT keep") +
            " the other out\n");
  if (!locks) problems->push_back("byte-range locks do not reach across the paths");
  bool kept = locks_survive_a_refused_try(sides);
  write_out(std::string("locks: a lock refused to a second handle of this machine ") +
            (kept ? "leaves" : "does NOT leave") + " the first one keeping the other path out\n");
  if (!kept) problems->push_back("a lock stops reaching across the paths once another handle was refused it");

  int stale_files = stale_file_reads(sides);
  if (stale_files < 0) {
    problems->push_back("a test file could not be written and read through both paths");
  } else {
    write_out("file reads: " + std::to_string(stale_files) + " of " + std::to_string(kReadBackRounds) +
              " writes through one path were not yet read through the other\n");
    if (stale_files > 0) problems->push_back("the file system serves old contents after a lock");
  }

  int stale = stale_read_backs(sides);
  if (stale < 0) {
    problems->push_back("the engine failed while adding and reading back");
  } else {
    write_out("read back: " + std::to_string(stale) + " of " + std::to_string(kReadBackRounds) +
              " adds through one path were not yet seen through the other\n");
    if (stale > 0) problems->push_back("reads through one path miss what was just written through the other");
  }

  SideBySide s = side_by_side(sides, base);
  write_out("side by side: 2 processes, " + std::to_string(kSideBySideAdds) + " adds each, a third deleted, one " +
            "rebuild: " + std::to_string(s.wrong) + " wrong answers, " + std::to_string(s.faults) +
            " checker faults" + (s.failed ? ", and the engine failed" : "") + "\n");
  if (s.in_use) {
    write_out("  the rebuild found the index in use (another process of this machine held it open, and the system\n"
              "  refuses to rename over an open file): the old index stayed, whole, as it must\n");
  }
  if (s.failed) problems->push_back("the engine failed in the side-by-side run (its answer is above)");
  if (s.wrong > 0 || s.faults > 0) problems->push_back("records went missing or astray in the side-by-side run");
  return problems->empty() ? kExitOk : kExitNo;
}

}  // namespace

int run_selftest(const Args& args, HostDrives* drives) {
  std::vector<Side> sides;
  // A base name of eight characters, as the engine's names allow, that
  // another run at another time does not take.
  std::string base = std::to_string(static_cast<uint32_t>(dos::time_now()) % 1000000u + 1000000u);
  base = "ST" + base.substr(1);
  for (size_t i = 0; i < 2; ++i) {
    Side s;
    std::string error;
    if (!name_side(drives, args.positional[i < args.positional.size() ? i : 0], base, &s, &error)) {
      report_error("selftest: " + error);
      return kExitUsage;
    }
    sides.push_back(s);
  }
  std::vector<std::string> setting_faults;
  if (!tell_file_systems(args.positional.size() == 2 ? sides : std::vector<Side>{sides[0]}, &setting_faults)) {
    return kExitTrouble;
  }

  dram::LockWait previous = dram::set_lock_wait(patient_wait());
  std::vector<std::string> problems;
  int status = run_tests(sides, base, &problems);
  dram::set_lock_wait(previous);
  remove_test_files(sides[0]);
  if (status == kExitTrouble) return status;
  const char* kind_text = dos::shared_fs::kind_of(sides[0].dir.c_str());
  std::string kind = kind_text == nullptr ? "local" : kind_text;
  for (const std::string& f : setting_faults) write_out("setting: " + f + "\n");
  if (status != kExitOk || !setting_faults.empty()) {
    for (const std::string& p : problems) write_out("problem: " + p + "\n");
    write_out(blame(kind, setting_faults, problems));
    write_out("unsafe: nodes sharing this directory would lose or miss records\n");
    return kExitNo;
  }
  if (args.positional.size() == 1 && kind != "local") {
    write_out("safe for the processes of this machine; run dram selftest DIR DIR2, DIR2 a second mount of the\n"
              "same directory, to test it across machines\n");
    return kExitOk;
  }
  write_out(args.positional.size() == 1 ? "safe: nodes of this machine can share this directory\n"
                                        : "safe: nodes can share this directory through both paths\n");
  return kExitOk;
}

}  // namespace dram_tool
