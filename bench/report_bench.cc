// voran-report on a large host beside the least it could do: reading every
// file of the host once. Prints both times and their ratio (the goal: the
// report within 3 times the read).
//
// The host: USER.CTL with 32,117 callers, every slot of the largest index
// (no index holds more, so no host has a larger caller base), a quarter of
// them deleted; 1,000 public areas of 1,500 records each (2,017-slot
// indexes, a tenth of the records deleted), open to every level; the
// sysops exempt. Written by the tests' independent fixture writer, names in
// lower case on disk.
//
//   report_bench [ROUNDS]    (default 5; the median of each is shown)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/dram/fixture.h"
#include "tests/support/fake_env.h"
#include "voran/report/report.h"

namespace {

constexpr int CALLERS = 32117;
constexpr int AREAS = 1000;
constexpr int AREA_RECORDS = 1500;

std::string caller_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "CALLER B%05d", i);
  return name;
}

void write_host(const std::string& root) {
  std::mt19937 random(14);
  dram_fixture::Database users(dram_fixture::user::SIZE, 32117);
  for (int i = 0; i < CALLERS; ++i) {
    dram_fixture::Caller c;
    c.name = caller_name(i);
    c.number = static_cast<uint32_t>(i + 1);
    c.level = random() % 2 == 0 ? 'T' : 'N';
    c.deleted = i % 4 == 3 ? 1 : 0;
    users.add_user(c);
  }
  std::filesystem::create_directories(root + "/lan");
  users.write(root + "/lan/user");
  std::string gtmdir = "T %PRIVATE The sysop's own area\r\n";
  for (int a = 0; a < AREAS; ++a) {
    dram_fixture::Database area(dram_fixture::msg::SIZE, 2017);
    std::vector<bool> taken(CALLERS, false);
    for (int r = 0; r < AREA_RECORDS; ++r) {
      int i = static_cast<int>(random() % CALLERS);
      while (taken[static_cast<size_t>(i)]) i = (i + 1) % CALLERS;
      taken[static_cast<size_t>(i)] = true;
      dram_fixture::Caller c;
      c.name = caller_name(i);
      c.number = static_cast<uint32_t>(i + 1);
      c.deleted = random() % 10 == 0 ? 1 : 0;
      area.add_msg(c);
    }
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s/msg/area%04d", root.c_str(), a + 1);
    std::filesystem::create_directories(dir);
    area.write(std::string(dir) + "/user_msg");
    char line[80];
    std::snprintf(line, sizeof line, "~ ^C:\\MSG\\AREA%04d Public area %d\r\n", a + 1, a + 1);
    gtmdir += line;
  }
  std::filesystem::create_directories(root + "/gt");
  testing_support::write_file(root + "/gt/gtmdir.bbs", gtmdir);
  testing_support::write_file(root + "/gt/gt.cnf", "LR C:\\LAN\r\nLO C:\\GT\\LOGS\r\n");
  testing_support::write_file(root + "/gt/voran.ctl", "SYSOP ONE\r\nSYSOP TWO\r\n");
}

// The peer: every file of the host read whole, once, with plain streams.
size_t read_every_file(const std::string& root) {
  static std::vector<char> buf(1 << 20);
  size_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
      bytes += static_cast<size_t>(f.gcount());
    }
  }
  return bytes;
}

// The host as drive C:, nobody watching the console.
class BenchEnv : public dos::EnvWrapper {
 public:
  explicit BenchEnv(const std::string& root) : dos::EnvWrapper(dos::env()), drive_(root) { dos::set_env(this); }
  ~BenchEnv() override { dos::set_env(target()); }
  BenchEnv(const BenchEnv&) = delete;
  BenchEnv& operator=(const BenchEnv&) = delete;
  const char* getenv(const char* name) override {
    if (std::string(name) == "DOS_DRIVE_C") return drive_.c_str();
    if (std::string(name) == "GTPATH") return "C:\\GT";
    return target()->getenv(name);
  }
  bool console_is_terminal() override { return false; }

 private:
  std::string drive_;
};

std::string run_report() {
  const char* argv[] = {"voran-report", "/C5", "/ATN"};
  std::ostringstream out, err;
  if (voran_report::run_report(3, argv, out, err) != 0) {
    std::fprintf(stderr, "report_bench: the report failed: %s", err.str().c_str());
    std::exit(1);
  }
  return out.str();
}

template <class F>
double millis(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing_support::TempDir dir;
  std::printf("writing the host: %d callers, %d public areas of %d records ...\n", CALLERS, AREAS, AREA_RECORDS);
  write_host(dir.path());
  BenchEnv env(dir.path());
  size_t bytes = read_every_file(dir.path());  // warm: both sides then read from the page cache
  std::string report = run_report();
  std::printf("%s", report.substr(0, report.find("\n\n", report.find("all "))).c_str());
  std::printf("\n\n");

  std::vector<double> reads, reports;
  for (int r = 0; r < rounds; ++r) {
    reads.push_back(millis([&] { read_every_file(dir.path()); }));
    reports.push_back(millis([] { run_report(); }));
  }
  double read_ms = median(reads), report_ms = median(reports);
  std::printf("read every file once (%.1f MB): %8.1f ms\n", static_cast<double>(bytes) / 1e6, read_ms);
  std::printf("voran-report /C5 /ATN:          %8.1f ms\n", report_ms);
  std::printf("ratio report / read:            %8.2f   (goal: at most 3)\n", report_ms / read_ms);
  return 0;
}
