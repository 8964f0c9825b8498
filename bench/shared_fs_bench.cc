// The cost of a keyed read where the database lies, with the engine's care
// for shared files (DOS_NETWORK unset: told by the file system; 1: forced
// on; 0: forced off) side by side, each as a ratio to the first row.
//
//   build/bin/shared_fs_bench [--reads N] [LABEL=DIR[:SETTING] ...]
//
// Without rows it measures a local directory three ways. Each argument
// adds a row: a directory (a network mount, say) and the DOS_NETWORK
// setting to read it with ("auto", "1" or "0"; auto when not given).
// --reads: the reads per row (2,000 unless given; fewer where each read
// costs tens of milliseconds, as in an emulated guest).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dram/dram.h"
#include "tests/support/fake_env.h"

namespace {

constexpr int kCallers = 200;
constexpr int kDefaultReads = 2000;

struct Row {
  std::string label;
  std::string dir;
  std::string setting;  // "auto", "1" or "0"
};

std::string caller_name(int i) { return "BENCH CALLER " + std::to_string(i); }

struct dram::DRAM* new_block() {
  struct dram::DRAM* b = dram::ALLOCATE_FCB();
  std::strcpy(b->DRAM_PATH, "B:");
  std::strcpy(b->DRAM_FNAME, "BENCH");
  b->DAT_RECSIZE = sizeof(dram::USER_RECORD);
  b->DAT_KEYPOS = 1;
  b->DAT_KEYTYPE = dram::KEY_USER;
  b->RECORD_LOCKING = 1;
  return b;
}

void remove_files() {
  for (const char* name : {"B:BENCH.CTL", "B:BENCH.IDX", "B:BENCH.BAK", "B:BENCH.NDX"}) {
    if (dos::file_exists(name)) dos::remove(name);
  }
}

// Builds the database in the row's directory, then reads random callers by
// name; nanoseconds per read, or -1 when the engine failed.
double ns_per_read(const Row& row, int reads) {
  if (row.setting == "auto") {
    unsetenv("DOS_NETWORK");
  } else {
    setenv("DOS_NETWORK", row.setting.c_str(), 1);
  }
  setenv("DOS_DRIVE_B", row.dir.c_str(), 1);
  remove_files();
  struct dram::DRAM* b = new_block();
  bool ok = dram::DRAM(dram::DRAM_CODE_CREATE, b) == 0;
  for (int i = 0; ok && i < kCallers; ++i) {
    std::memset(b->USER_REC, 0, sizeof(dram::USER_RECORD));
    std::strcpy(b->USER_REC->USER_NAME, caller_name(i).c_str());
    std::strcpy(b->STRING_KEY, b->USER_REC->USER_NAME);
    ok = dram::DRAM(dram::DRAM_CODE_ADD, b) == 0;
  }
  std::mt19937 pick(7);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < reads; ++i) {
    std::strcpy(b->STRING_KEY, caller_name(static_cast<int>(pick() % kCallers)).c_str());
    b->BINARY_KEY = 0;
    ok = dram::DRAM(dram::DRAM_CODE_READ, b) == 0;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  dram::DRAM(dram::DRAM_CODE_CLOSE, b);
  dram::RELEASE_FCB(b);
  remove_files();
  return ok ? ns / reads : -1;
}

bool parse_row(const char* arg, Row* row) {
  const char* eq = std::strchr(arg, '=');
  if (eq == nullptr || eq == arg) return false;
  row->label.assign(arg, eq);
  std::string rest = eq + 1;
  size_t colon = rest.rfind(':');
  row->setting = "auto";
  if (colon != std::string::npos) {
    row->setting = rest.substr(colon + 1);
    rest.resize(colon);
  }
  row->dir = rest;
  return !row->dir.empty() && (row->setting == "auto" || row->setting == "1" || row->setting == "0");
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::TempDir local;
  std::vector<Row> rows;
  int reads = kDefaultReads;
  int first_row = 1;
  if (argc >= 3 && std::strcmp(argv[1], "--reads") == 0) {
    reads = std::atoi(argv[2]);
    first_row = 3;
  }
  if (argc == first_row) {
    rows = {{"local disk", local.path(), "auto"},
            {"local disk, treated as shared", local.path(), "1"},
            {"local disk, treated as local", local.path(), "0"}};
  }
  for (int i = first_row; i < argc; ++i) {
    Row row;
    if (reads <= 0 || !parse_row(argv[i], &row)) {
      std::fprintf(stderr, "usage: shared_fs_bench [--reads N] [LABEL=DIR[:auto|1|0] ...]\n");
      return 2;
    }
    rows.push_back(row);
  }
  std::printf("keyed reads of %d callers, %d reads each, DOS_NETWORK per row\n", kCallers, reads);
  std::printf("%-44s %8s %12s %8s\n", "where", "setting", "us/read", "ratio");
  double first = 0;
  for (const Row& row : rows) {
    double ns = ns_per_read(row, reads);
    if (ns < 0) {
      std::printf("%-44s %8s %12s\n", row.label.c_str(), row.setting.c_str(), "failed");
      continue;
    }
    if (first == 0) first = ns;
    std::printf("%-44s %8s %12.1f %8.2f\n", row.label.c_str(), row.setting.c_str(), ns / 1000, ns / first);
  }
  return 0;
}
