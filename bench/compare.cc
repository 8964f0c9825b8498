// The engine beside its peers, on the same work in one process and one run,
// and the updater's run on a large host beside the floor program. Prints for
// each kind of work the time and the system calls per operation of every
// store, the ratio the goal is set on, and the goal.
//
//   build/bin/voran_bench            (--quick: smaller batches, one round)

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/large_host.h"
#include "bench/measured_run.h"
#include "bench/peers.h"
#include "bench/syscall_count.h"
#include "dos/dos.h"
#include "tests/dram/fixture.h"
#include "tests/support/fake_env.h"
#include "voran/run.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int KEYS = 24087;       // the most a 32,117-slot table holds before it would grow
constexpr uint16_t TABLE = 32117;
constexpr int FAR_DELETED = 400;  // deleted records in the last slots of the code-3 table

struct Options {
  int rounds = 5;
  int batch = KEYS;   // reads per round
  int writes = 2000;  // inserts and deletes per round
  int scans = 200;    // code-3 adds per round
  int synced = 200;   // inserts and deletes per round with syncs on
};

// Time and system calls per operation.
struct Cost {
  double ns = 0;
  double calls = 0;
};

// The best of several rounds: the least disturbed by the rest of the machine.
Cost best(const Cost& a, const Cost& b) { return a.ns == 0 || b.ns < a.ns ? b : a; }

template <typename Op>
Cost measure(int n, Op op) {
  uint64_t calls = syscalls();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) op(i);
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return Cost{ns / n, static_cast<double>(syscalls() - calls) / n};
}

std::string key_of(const char* form, int i) {
  char key[32];
  std::snprintf(key, sizeof key, form, i);
  return key;
}

// A caller's 176-byte record, as every store keeps it.
std::string record_of(const std::string& name, int number) {
  dram_fixture::Caller c;
  c.name = name;
  c.number = static_cast<uint32_t>(number);
  return dram_fixture::user_record(c);
}

// ---- The stores' files ----

class Files {
 public:
  explicit Files(const std::string& root) : root_(root) {}
  std::string path(const std::string& dir) const { return root_ + "/" + dir; }

  // The engine's base database: KEYS callers; with far_deleted, the records
  // of the last far_deleted slots of the table are deleted.
  void write_engine(const std::string& dir, int far_deleted) const {
    dram_fixture::Database db(dram_fixture::user::SIZE, TABLE);
    for (int i = 0; i < KEYS; ++i) db.add_user(caller(i));
    for (int p = TABLE - 1, marked = 0; p >= 0 && marked < far_deleted; --p) {
      uint16_t ptr = db.slot_ptr(static_cast<uint16_t>(p));
      if (ptr == 0) continue;
      dram_fixture::put8(db.idx, dram_fixture::Database::slot_at(static_cast<uint16_t>(p)), 1);
      dram_fixture::put8(db.ctl, ptr * dram_fixture::user::SIZE, 1);
      ++marked;
    }
    fs::create_directories(path(dir));
    db.write(path(dir) + "/" + ENGINE_BASE);
  }
  // A peer's base store, filled through its own interface.
  void write_peer(const std::string& dir, const std::function<std::unique_ptr<Store>(const std::string&)>& make) const {
    fs::create_directories(path(dir));
    auto store = make(path(dir));
    for (int i = 0; i < KEYS; ++i) {
      if (!store->insert(caller(i).name, record_of(caller(i).name, i + 1))) die("a peer refused a base key");
    }
  }
  // A fresh copy of a base directory, for work that changes it.
  void copy(const std::string& from, const std::string& to) const {
    fs::remove_all(path(to));
    fs::copy(path(from), path(to), fs::copy_options::recursive);
  }

  static dram_fixture::Caller caller(int i) {
    dram_fixture::Caller c;
    c.name = key_of("CALLER %05d", i);
    c.number = static_cast<uint32_t>(i + 1);
    return c;
  }

 private:
  std::string root_;
};

// ---- The least a read can do under the engine's rules ----

// A read of the engine's files with plain system calls, doing only what the
// locking protocol and the sharing rules ask of any reader: the data file's
// token and the index header locked and released (when locking), the
// index's name looked at (it may have been swapped), and each slot and
// record read after one question about locks held elsewhere over it.
class RulesFloor {
 public:
  RulesFloor(const std::string& dir, bool locking)
      : index_(dir + "/" + ENGINE_BASE + ".IDX"), locking_(locking) {
    idx_ = ::open(index_.c_str(), O_RDWR | O_CLOEXEC);
    dat_ = ::open((dir + "/" + ENGINE_BASE + ".CTL").c_str(), O_RDWR | O_CLOEXEC);
    if (idx_ < 0 || dat_ < 0) die("the rules floor cannot open " + dir);
  }
  ~RulesFloor() {
    ::close(idx_);
    ::close(dat_);
  }

  bool fetch(const std::string& key) {
    lock(dat_, F_WRLCK, 0, dram_fixture::user::SIZE);
    struct stat st;
    if (::stat(index_.c_str(), &st) != 0) die("the rules floor lost its index");
    lock(idx_, F_WRLCK, 0, 6);
    bool found = search(key, static_cast<uint32_t>(st.st_size / 6 - 1));
    lock(idx_, F_UNLCK, 0, 6);
    lock(dat_, F_UNLCK, 0, dram_fixture::user::SIZE);
    return found;
  }

 private:
  void lock(int fd, short type, off_t start, off_t length) const {
    if (!locking_) return;
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) die("the rules floor cannot lock");
  }
  static void read_at(int fd, void* buf, size_t n, off_t at) {
    lock_free(fd, at, static_cast<off_t>(n));
    if (::pread(fd, buf, n, at) != static_cast<ssize_t>(n)) die("the rules floor cannot read");
  }
  static void lock_free(int fd, off_t start, off_t length) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK) die("the rules floor met a lock");
  }

  bool search(const std::string& key, uint32_t n) {
    uint16_t code = dram_fixture::crc16(key);
    uint32_t step = (code >> 8) % n;
    if (step == 0) step = 1;
    uint32_t p = code % n;
    for (uint32_t i = 0; i < n; ++i, p = (p + step) % n) {
      unsigned char slot[6];
      read_at(idx_, slot, sizeof slot, static_cast<off_t>((p + 1) * 6));
      uint16_t ptr = static_cast<uint16_t>(slot[4] | slot[5] << 8);
      if (ptr == 0) return false;
      if (static_cast<uint16_t>(slot[2] | slot[3] << 8) != code) continue;
      char record[dram_fixture::user::SIZE];
      read_at(dat_, record, sizeof record, static_cast<off_t>(ptr) * static_cast<off_t>(sizeof record));
      if (strncasecmp(record + 1, key.c_str(), 31) == 0) return true;
    }
    return false;
  }

  std::string index_;
  bool locking_;
  int idx_ = -1;
  int dat_ = -1;
};

// ---- The table ----

struct Row {
  std::string work;
  std::vector<Cost> costs;  // one per column
  double ratio;
  std::string against;
  std::string goal;
  bool met;
};

void print_rows(const char* title, const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  std::printf("\n%s (microseconds; system calls below)\n%-22s", title, "");
  for (const std::string& c : columns) std::printf(" %11s", c.c_str());
  std::printf("   %-18s %s\n", "ratio", "goal");
  for (const Row& r : rows) {
    std::printf("%-22s", r.work.c_str());
    for (const Cost& c : r.costs) std::printf(" %11.2f", c.ns / 1000);
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.2fx %s", r.ratio, r.against.c_str());
    std::printf("   %-18s %s %s\n", ratio, r.goal.c_str(), r.goal == "-" ? "" : r.met ? "met" : "NOT MET");
    std::printf("%-22s", "");
    for (const Cost& c : r.costs) std::printf(" %11.1f", c.calls);
    std::printf("\n");
  }
}

// ---- The work ----

using Make = std::function<std::unique_ptr<Store>(const std::string&)>;

struct Peer {
  std::string base;
  Make open;
};

// The rules floor's reads, measured beside the stores', and both reading
// without record locking.
Cost floor_hit, floor_miss, unlocked_hit, floor_unlocked_hit;

std::vector<Row> keyed_work(const Files& files, const std::vector<Peer>& peers, const Options& o) {
  std::vector<int> order(KEYS);
  for (int i = 0; i < KEYS; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<std::string> hits, misses, news;
  for (int i : order) hits.push_back(Files::caller(i).name);
  for (int i = 0; i < KEYS; ++i) misses.push_back(key_of("NOBODY %05d", i));
  for (int i = 0; i < o.writes; ++i) news.push_back(key_of("NEWCOMER %05d", i));
  std::string value = record_of("NEWCOMER", 1);

  size_t n = peers.size();
  std::vector<Cost> hit(n), miss(n), insert(n), remove(n);
  for (int round = 0; round < o.rounds; ++round) {
    {
      RulesFloor floor(files.path(peers[0].base), true);
      floor_hit = best(floor_hit, measure(o.batch, [&](int i) {
        if (!floor.fetch(hits[static_cast<size_t>(i)])) die("the rules floor lost a key");
      }));
      floor_miss = best(floor_miss, measure(o.batch, [&](int i) {
        if (floor.fetch(misses[static_cast<size_t>(i)])) die("the rules floor found a stranger");
      }));
      RulesFloor unlocked_floor(files.path(peers[0].base), false);
      floor_unlocked_hit = best(floor_unlocked_hit, measure(o.batch, [&](int i) {
        if (!unlocked_floor.fetch(hits[static_cast<size_t>(i)])) die("the rules floor lost a key");
      }));
      auto unlocked = open_engine(peers[0].base, Sync::Off, false, false);
      unlocked_hit = best(unlocked_hit, measure(o.batch, [&](int i) {
        if (!unlocked->fetch(hits[static_cast<size_t>(i)])) die("the engine lost a key");
      }));
    }
    for (size_t s = 0; s < n; ++s) {
      {
        auto store = peers[s].open(peers[s].base);
        hit[s] = best(hit[s], measure(o.batch, [&](int i) {
          if (!store->fetch(hits[static_cast<size_t>(i)])) die(std::string(store->name()) + " lost a key");
        }));
        miss[s] = best(miss[s], measure(o.batch, [&](int i) {
          if (store->fetch(misses[static_cast<size_t>(i)])) die(std::string(store->name()) + " found a stranger");
        }));
      }
      files.copy(peers[s].base, "work");
      auto store = peers[s].open("work");
      insert[s] = best(insert[s], measure(o.writes, [&](int i) {
        if (!store->insert(news[static_cast<size_t>(i)], value)) die(std::string(store->name()) + " refused an insert");
      }));
      remove[s] = best(remove[s], measure(o.writes, [&](int i) {
        if (!store->remove(hits[static_cast<size_t>(i)])) die(std::string(store->name()) + " refused a delete");
      }));
    }
  }
  auto row = [&](const char* work, const std::vector<Cost>& c, double limit) {
    double ratio = c[0].ns / c[1].ns;
    char goal[32];
    std::snprintf(goal, sizeof goal, "<= %.1fx", limit);
    return Row{work, c, ratio, "tdb", goal, ratio <= limit};
  };
  std::vector<Row> rows{row("read hit", hit, 1.2), row("read miss", miss, 1.2), row("insert (code 7)", insert, 1.0),
                        row("delete", remove, 1.0)};
  return rows;
}

// Inserts and deletes with every change synced before the call returns: the
// engine with its syncs, LMDB committing each write with its sync.
std::vector<Row> synced_work(const Files& files, const Options& o) {
  std::string value = record_of("NEWCOMER", 1);
  std::vector<Make> makes{[](const std::string& d) { return open_engine(d, Sync::On); },
                          [&files](const std::string& d) { return open_lmdb(files.path(d), false, Sync::On); }};
  const char* bases[] = {"engine", "lmdb"};
  std::vector<Cost> insert(2), remove(2);
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t s = 0; s < 2; ++s) {
      files.copy(bases[s], "work");
      auto store = makes[s]("work");
      insert[s] = best(insert[s], measure(o.synced, [&](int i) {
        if (!store->insert(key_of("NEWCOMER %05d", i), value)) die(std::string(store->name()) + " refused an insert");
      }));
      remove[s] = best(remove[s], measure(o.synced, [&](int i) {
        if (!store->remove(Files::caller(i).name)) die(std::string(store->name()) + " refused a delete");
      }));
    }
  }
  auto row = [](const char* work, const std::vector<Cost>& c) {
    double ratio = c[0].ns / c[1].ns;
    return Row{work, c, ratio, "lmdb+sync", "<= 1.0x", ratio <= 1.0};
  };
  return {row("insert (code 7)", insert), row("delete", remove)};
}

// Code 3 into a table whose deleted records lie in its last slots, beside
// code 7 into the same table.
std::vector<Row> scan_work(const Files& files, const Options& o) {
  files.write_engine("far", FAR_DELETED);
  std::string value = record_of("NEWCOMER", 1);
  Cost scan, append;
  for (int round = 0; round < o.rounds; ++round) {
    for (bool scanning : {true, false}) {
      files.copy("far", "work");
      auto store = open_engine("work", Sync::Off, scanning);
      Cost c = measure(o.scans, [&](int i) {
        if (!store->insert(key_of("NEWCOMER %05d", i), value)) die("the engine refused an add");
      });
      (scanning ? scan : append) = best(scanning ? scan : append, c);
    }
  }
  double ratio = scan.ns / append.ns;
  return {Row{"add, code 3 scanning", {scan, append}, ratio, "code 7", "<= 10x", ratio <= 10}};
}

// A plain copy of a database's two files, the floor of a rebuild.
void copy_pair(const std::string& from, const std::string& to) {
  static std::vector<char> buf(size_t{8} << 20);
  for (const char* ext : {".CTL", ".IDX"}) {
    int in = ::open((from + ext).c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((to + ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) die("cannot copy " + from);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) {
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) die("cannot copy " + from);
    }
    ::close(in);
    ::close(out);
  }
}

std::vector<Row> rebuild_work(const Files& files, const std::vector<Peer>& peers, const Options& o) {
  std::vector<Cost> costs(peers.size() + 1);
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t s = 0; s < peers.size(); ++s) {
      files.copy(peers[s].base, "work");
      auto store = peers[s].open("work");
      costs[s] = best(costs[s], measure(1, [&](int) {
        if (!store->rebuild()) die(std::string(store->name()) + " failed a rebuild");
      }));
    }
    std::string base = files.path(peers[0].base) + "/" + ENGINE_BASE;
    costs.back() = best(costs.back(), measure(1, [&](int) { copy_pair(base, files.path("copy")); }));
  }
  double ratio = costs[0].ns / costs.back().ns;
  return {Row{"rebuild, 32117 slots", costs, ratio, "file copy", "<= 5x", ratio <= 5}};
}

// measure(1, op) in a child process, as a run of its own.
template <typename Op>
Cost measure_in_child(Op op) {
  return in_child<Cost>([&] { return measure(1, [&](int) { op(); }); });
}

// One run of the updater and one of the floor program, each round, on a host
// of this shape.
Row host_run(const Files& files, const Options& o, const HostShape& shape, const char* work) {
  std::string dir = shape.lower_case ? "host-lower" : "host";
  fs::create_directories(files.path(dir));
  LargeHost host(files.path(dir), shape);
  ::setenv("DOS_DRIVE_C", host.root().c_str(), 1);
  ::setenv("GTPATH", "C:\\GT", 1);
  if (::chdir(host.node().c_str()) != 0) die("cannot enter " + host.node());
  QuietEnv quiet;
  Cost voran, floor, rules;
  for (int round = 0; round < o.rounds; ++round) {
    host.reset_level();
    voran = best(voran, measure_in_child([&] {
      if (voran::MAIN(host.argc(), host.argv()) != 1) die("the updater did not move its caller up");
    }));
    for (bool with_rules : {false, true}) {
      host.reset_level();
      Cost c = measure_in_child([&] {
        if (host.run_floor(with_rules) != 1) die("the floor program did not move its caller up");
      });
      (with_rules ? rules : floor) = best(with_rules ? rules : floor, c);
    }
  }
  double ratio = voran.ns / floor.ns;
  return Row{work, {voran, floor, rules}, ratio, "floor", "<= 1.5x", ratio <= 1.5};
}

std::vector<Row> host_work(const Files& files, const Options& o) {
  HostShape shape;
  std::printf("(writing two hosts of %d callers and %d public areas...)\n", shape.callers, shape.public_areas);
  std::fflush(stdout);
  Row as_given = host_run(files, o, shape, "VORAN run, large host");
  shape.lower_case = true;
  Row lower = host_run(files, o, shape, "  names in lower case");
  return {as_given, lower};
}

int run(const Options& o) {
  testing_support::TempDir root;
  ::setenv("DOS_DRIVE_B", root.path().c_str(), 1);
  Files files(root.path());
  std::printf("The engine beside its peers: %d keys, 176-byte records, a %u-slot table, record locking on;\n"
              "best of %d rounds; time and system calls per operation.\n",
              KEYS, TABLE, o.rounds);
  std::fflush(stdout);

  files.write_engine("engine", 0);
  files.write_peer("tdb", [](const std::string& d) { return open_tdb(d, true); });
  files.write_peer("gdbm", [](const std::string& d) { return open_gdbm(d, true); });
  files.write_peer("lmdb", [](const std::string& d) { return open_lmdb(d, true, Sync::Off); });
  auto in = [&](Make make) { return Make([&files, make](const std::string& d) { return make(files.path(d)); }); };
  std::vector<Peer> peers{
      {"engine", [](const std::string& d) { return open_engine(d, Sync::Off); }},
      {"tdb", in([](const std::string& d) { return open_tdb(d, false); })},
      {"gdbm", in([](const std::string& d) { return open_gdbm(d, false); })},
      {"lmdb", in([](const std::string& d) { return open_lmdb(d, false, Sync::Off); })},
  };
  std::vector<Row> keyed = keyed_work(files, peers, o);
  print_rows("Keyed work (syncs off)", {"engine", "tdb", "gdbm", "lmdb"}, keyed);
  double hit_calls = keyed[0].costs[0].calls;
  std::printf("%-22s %11.1f   %-18s %s %s\n", "system calls, read hit", hit_calls, "", "<= 6",
              hit_calls <= 6 ? "met" : "NOT MET");
  double hit_ratio = keyed[0].costs[0].ns / floor_hit.ns, miss_ratio = keyed[1].costs[0].ns / floor_miss.ns;
  print_rows("Reads beside the least the locking rules allow", {"engine", "rules floor"},
             {Row{"read hit", {keyed[0].costs[0], floor_hit}, hit_ratio, "rules floor", "-", true},
              Row{"read miss", {keyed[1].costs[0], floor_miss}, miss_ratio, "rules floor", "-", true},
              Row{"read hit, no locking", {unlocked_hit, floor_unlocked_hit}, unlocked_hit.ns / floor_unlocked_hit.ns,
                  "rules floor", "-", true}});
  print_rows("Keyed writes with syncs on", {"engine+sync", "lmdb+sync"}, synced_work(files, o));
  print_rows("The scan for deleted records", {"code 3", "code 7"}, scan_work(files, o));
  print_rows("Rebuild", {"engine", "tdb", "gdbm", "lmdb", "file copy"}, rebuild_work(files, peers, o));
  print_rows("The updater", {"VORAN", "floor", "rules floor"}, host_work(files, o));
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::Options o;
  if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
    o = bench::Options{1, 2000, 200, 20, 20};
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: voran_bench [--quick]\n");
    return 2;
  }
  return bench::run(o);
}
