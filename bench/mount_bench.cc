// VORAN and voran-report where the host lies (a network mount, a local
// disk), each beside the least work of the same kind on the same files, run
// side by side: VORAN's run beside the least census (the caller's record,
// then in each public area the pair opened, the key's slots and the record
// read, plain reads, no locks), and voran-report beside reading every file
// of the host once. Prints the medians, their ratios, the system calls per
// public area of each class, and what a call of each class cost there (from
// runs of their own beside them: the medians come from runs whose calls
// are counted but not timed).
//
//   build/bin/mount_bench [--runs R] [--areas N[,N...]] [LABEL=DIR ...]
//
// Each DIR gets a host of 6,000 callers and N public areas (100 and 1,000
// unless --areas says otherwise), written by the tests' independent fixture
// writer and removed again; without a DIR, a local temporary directory. With
// more than one N, a line through the medians splits each program's time
// into its fixed part and its part per area. Where voran, least_census and
// empty_main are built beside it (linked alike), they are also started as
// programs, as a logoff starts VORAN, each run in turn. The
// caller's level does not move (VORAN /C5 /ATN, exit 0), so VORAN writes
// nothing, as the least census does not; each node's working directory is
// local. Every run is a process of its own, so nothing one run learnt (the
// dos layer's listings, a warm lookup) helps the next. R is 9 by default.
// On a FUSE mount VORAN's census reads its areas in child processes of its
// own (voran/census.cc): their time is in VORAN's, their calls are not in
// its calls per area.
// On a network mount the least census is also run volume-cold: this
// machine's cached pages of the host's files dropped before it (untimed).
// The warm one reads whatever the client's page cache holds, a host this
// program has just written through the mount almost whole, and asks the
// server nothing: that is not a fresh read, and a node's logoff must make
// one. VORAN's ratio on a mount is taken against the cold census, whose
// reads reach the server as a fresh read's must; on a local disk, whose
// page cache is coherent by itself, against the warm one.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/large_host.h"
#include "bench/measured_run.h"
#include "bench/peers.h"
#include "bench/syscall_count.h"
#include "dos/shared_fs.h"
#include "tests/support/fake_env.h"
#include "voran/report/report.h"
#include "voran/run.h"

extern char** environ;

namespace bench {

// As peers.cc has it, for the large host; this benchmark links no peer.
void die(const std::string& what) {
  std::fprintf(stderr, "mount_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

namespace fs = std::filesystem;

struct Row {
  std::string label;
  std::string dir;
};

// One measured run: its time, and its calls and their time by class.
struct Sample {
  double ms = 0;
  ClassCost costs[CALL_CLASSES];
};

// How a run in a child is taken: its time alone, or each of its calls
// timed too (two clock readings a call, which a run's own time must not
// pay: the program making more calls would pay more of them).
enum class Timing { RUN, EACH_CALL };

// Runs work in a child process, timing it (or each of its calls) and
// counting its calls; first, untimed, prepare when there is one.
Sample in_child(const std::function<void()>& work, Timing timing, const std::function<void()>& prepare = {}) {
  return bench::in_child<Sample>([&] {
    if (prepare) prepare();
    Sample s;
    ClassCost before[CALL_CLASSES];
    std::copy(call_costs(), call_costs() + CALL_CLASSES, before);
    time_calls(timing == Timing::EACH_CALL);
    auto start = std::chrono::steady_clock::now();
    work();
    s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    time_calls(false);
    for (int c = 0; c < CALL_CLASSES; ++c) {
      s.costs[c] = ClassCost{call_costs()[c].calls - before[c].calls, call_costs()[c].ns - before[c].ns};
    }
    return s;
  });
}

double median_ms(std::vector<Sample> v) {
  std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  return v[v.size() / 2].ms;
}

// Calls of every run added up, by class.
struct Totals {
  ClassCost costs[CALL_CLASSES];
  void add(const Sample& s) {
    for (int c = 0; c < CALL_CLASSES; ++c) {
      costs[c].calls += s.costs[c].calls;
      costs[c].ns += s.costs[c].ns;
    }
  }
};

void run_voran() {
  const char* argv[] = {"voran", "/C5", "/ATN", nullptr};
  QuietEnv quiet;
  if (voran::MAIN(3, argv) != 0) die("VORAN moved the caller, or failed");
}

void run_report() {
  const char* argv[] = {"voran-report", "/C5", "/ATN"};
  std::ostringstream out, err;
  if (voran_report::run_report(3, argv, out, err) != 0) die("voran-report failed: " + err.str());
}

// Drops the pages this machine holds of every file of the host, so that a
// read that follows asks the server (a network mount; the volume's own
// caches, io-cache and read-ahead, are off by default).
void drop_cached_pages(const std::string& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + e.path().string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

size_t read_every_file(const std::string& root) {
  static std::vector<char> buf(1 << 20);
  size_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
      bytes += static_cast<size_t>(f.gcount());
    }
  }
  return bytes;
}

// Each class's calls per area, and in brackets what one cost in this
// program's runs (us): a class costs differently in each (the least
// census's reads come from the page cache, VORAN's reach the server).
void print_classes(const char* who, const Totals& t, int runs, int areas) {
  if (areas == 0) return;
  std::printf("    %-13s calls per area (us each):", who);
  for (int c = 0; c < CALL_CLASSES; ++c) {
    double per_area = static_cast<double>(t.costs[c].calls) / runs / areas;
    if (per_area < 0.005) continue;
    std::printf(" %s %.2f (%.0f)", class_name(static_cast<CallClass>(c)), per_area,
                t.costs[c].ns / 1000 / static_cast<double>(t.costs[c].calls));
  }
  std::printf("\n");
}

// The medians of one row at one count of areas.
struct Point {
  int areas;
  double voran_ms;
  double census_ms;
  double cold_census_ms = 0;  // on a network mount: its pages dropped first
  double started_voran_ms = 0;  // as programs started, when they are built
  double started_census_ms = 0;
};

// The programs built beside this one: voran, least_census and empty_main,
// linked alike; "" when they are not there.
std::string program_dir() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (const char* p : {"voran", "least_census", "empty_main"}) {
    if (ec || !fs::exists(dir / p)) return "";
  }
  return dir.string();
}

// The time from starting a program (standard output to /dev/null) to its
// end, in ms.
double started(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&quiet);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// VORAN, the least census and an empty main as the processes a logoff
// starts, side by side, runs times each; prints their medians.
void measure_started(const std::string& dir, const std::string& root, int runs, Point& point) {
  std::vector<double> voran, census, empty;
  for (int r = 0; r < runs; ++r) {
    voran.push_back(started({dir + "/voran", "/C5", "/ATN"}));
    census.push_back(started({dir + "/least_census", root}));
    empty.push_back(started({dir + "/empty_main"}));
  }
  point.started_voran_ms = median(voran);
  point.started_census_ms = median(census);
  std::printf("    started as programs (linked alike): VORAN %.2f ms, least census %.2f ms, ratio %.2f; an empty "
              "main %.2f ms\n",
              point.started_voran_ms, point.started_census_ms, point.started_voran_ms / point.started_census_ms,
              median(empty));
}


// The least-squares line through the points: the fixed part (ms) and the
// part per area (us).
void print_line(const char* who, const std::vector<Point>& points, double Point::*ms) {
  double n = static_cast<double>(points.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Point& p : points) {
    sx += p.areas;
    sy += p.*ms;
    sxx += static_cast<double>(p.areas) * p.areas;
    sxy += p.areas * (p.*ms);
  }
  double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  std::printf("  %-13s %.2f ms + %.2f us per area\n", who, (sy - slope * sx) / n, slope * 1000);
}

void print_fit(const Row& row, const std::vector<Point>& points) {
  bool spread = false;
  for (const Point& p : points) spread = spread || p.areas != points.front().areas;
  if (!spread) return;
  std::printf("%s, a line through the medians:\n", row.label.c_str());
  print_line("VORAN", points, &Point::voran_ms);
  print_line("least census", points, &Point::census_ms);
  if (points.front().cold_census_ms > 0) print_line("cold census", points, &Point::cold_census_ms);
  if (points.front().started_voran_ms == 0) return;
  std::printf("%s, started as programs:\n", row.label.c_str());
  print_line("VORAN", points, &Point::started_voran_ms);
  print_line("least census", points, &Point::started_census_ms);
}

Point measure_row(const Row& row, int areas, int runs, const std::string& node) {
  std::string root = row.dir + "/voran-bench-" + std::to_string(areas);
  fs::remove_all(root);
  fs::create_directories(root);
  HostShape shape;
  shape.callers = 6000;
  shape.deleted_callers = 1500;
  shape.public_areas = areas;
  shape.area_records = 300;
  shape.areas_used = areas * 7 / 10;
  LargeHost host(root, shape);
  // /C5 /ATN keeps an N caller with 5 or more areas at N, and a T caller
  // with fewer at T.
  host.set_level(shape.areas_used >= 5 ? 'N' : 'T');
  ::setenv("DOS_DRIVE_C", root.c_str(), 1);
  ::setenv("GTPATH", "C:\\GT", 1);
  if (::chdir(node.c_str()) != 0) die("cannot enter " + node);
  int expected = host.least_census();
  auto least_census = [&] {
    if (host.least_census() != expected) die("the least census counted otherwise");
  };
  const char* kind = dos::shared_fs::kind_of(root.c_str());
  const bool network = kind != nullptr && std::strcmp(kind, "local") != 0;
  std::vector<Sample> voran, census, cold_census, report, reads;
  Totals voran_calls, census_calls, report_calls;
  for (int r = 0; r < runs; ++r) {
    voran.push_back(in_child(run_voran, Timing::RUN));
    census.push_back(in_child(least_census, Timing::RUN));
    if (network) cold_census.push_back(in_child(least_census, Timing::RUN, [&] { drop_cached_pages(root); }));
    report.push_back(in_child(run_report, Timing::RUN));
    reads.push_back(in_child([&] { read_every_file(root); }, Timing::RUN));
    voran_calls.add(in_child(run_voran, Timing::EACH_CALL));
    census_calls.add(in_child(least_census, Timing::EACH_CALL));
    report_calls.add(in_child(run_report, Timing::EACH_CALL));
  }
  double v = median_ms(voran), c = median_ms(census), rep = median_ms(report), rd = median_ms(reads);
  std::printf("%-28s %6d %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n", row.label.c_str(), areas, v, c, v / c, rep, rd,
              rep / rd);
  print_classes("VORAN", voran_calls, runs, areas);
  print_classes("least census", census_calls, runs, areas);
  print_classes("voran-report", report_calls, runs, areas);
  Point point{areas, v, c};
  if (network) {
    point.cold_census_ms = median_ms(cold_census);
    std::printf("    volume-cold least census (this machine's pages of the host dropped first): %.1f ms, VORAN %.2f "
                "times it\n",
                point.cold_census_ms, v / point.cold_census_ms);
  }
  if (std::string dir = program_dir(); !dir.empty()) measure_started(dir, root, runs, point);
  std::fflush(stdout);
  fs::remove_all(root);
  return point;
}

int usage() {
  std::fprintf(stderr, "usage: mount_bench [--runs R] [--areas N[,N...]] [LABEL=DIR ...]\n");
  return 2;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  int runs = 9;
  std::vector<int> areas{100, 1000};
  std::vector<bench::Row> rows;
  testing_support::TempDir local, node;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--areas" && i + 1 < argc) {
      areas.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) areas.push_back(std::max(0, std::atoi(n.c_str())));
    } else if (size_t eq = arg.find('='); eq != std::string::npos && eq > 0 && eq + 1 < arg.size()) {
      rows.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    } else {
      return bench::usage();
    }
  }
  if (rows.empty()) rows.push_back({"local disk", local.path()});
  std::printf("VORAN /C5 /ATN (nothing moves) beside the least census, and voran-report beside reading\n"
              "every file once; 6,000 callers; medians of %d runs, each a process of its own (ms)\n",
              runs);
  std::printf("%-28s %6s %10s %10s %7s %10s %10s %7s\n", "where", "areas", "VORAN", "census", "ratio", "report",
              "read all", "ratio");
  for (const bench::Row& row : rows) {
    std::vector<bench::Point> points;
    for (int n : areas) points.push_back(bench::measure_row(row, n, runs, node.path()));
    bench::print_fit(row, points);
  }
  return 0;
}
