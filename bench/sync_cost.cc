// What the engine's syncs cost: the same adds, deletes and rebuilds with the
// syncs made and with them skipped (an Env whose syncs return at once), side
// by side in one run on the same disk, and the ratio of the two.
//
//   build/bin/sync_cost [DIR]     (DIR: where the databases go; default the
//                                  system's temporary directory)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "dos/dos.h"
#include "dram/dram.h"
#include "tests/dram/fixture.h"

namespace {

constexpr int ADDS = 1000;

// Drive B: is the directory; syncs are made or skipped.
class BenchEnv : public dos::EnvWrapper {
 public:
  BenchEnv(const std::string& dir, bool syncs) : EnvWrapper(dos::system_env()), dir_(dir), syncs_(syncs) {
    dos::set_env(this);
  }
  ~BenchEnv() override { dos::set_env(nullptr); }
  const char* getenv(const char* name) override {
    return std::strcmp(name, "DOS_DRIVE_B") == 0 ? dir_.c_str() : EnvWrapper::getenv(name);
  }
  int sync(dos::Handle h) override { return syncs_ ? EnvWrapper::sync(h) : 0; }
  int sync_dir(const char* path) override { return syncs_ ? EnvWrapper::sync_dir(path) : 0; }
  void delay_ms(uint32_t) override {}

 private:
  std::string dir_;
  bool syncs_;
};

struct Costs {
  double add = 0, remove = 0, rebuild = 0;  // microseconds per operation
};

template <typename Op>
double micros_per(int n, Op op) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) op(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

void die(const char* what) {
  std::fprintf(stderr, "sync_cost: %s\n", what);
  std::exit(1);
}

Costs run(const std::string& dir, bool syncs) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  BenchEnv env(dir, syncs);
  struct dram::DRAM* b = dram::ALLOCATE_FCB();
  b->RECORD_LOCKING = 1;
  b->DAT_RECSIZE = 176;
  b->DAT_KEYPOS = 1;
  b->DAT_KEYTYPE = dram::KEY_USER;
  std::strcpy(b->DRAM_PATH, "B:");
  std::strcpy(b->DRAM_FNAME, "USER");
  if (dram::DRAM(dram::DRAM_CODE_CREATE, b) != 0) die("cannot create the database");
  auto name = [](int i) { return "CALLER " + std::to_string(i); };
  Costs c;
  c.add = micros_per(ADDS, [&](int i) {
    std::string r = dram_fixture::user_record({name(i), static_cast<uint32_t>(i)});
    std::memcpy(b->USER_REC, r.data(), r.size());
    std::strcpy(b->STRING_KEY, name(i).c_str());
    if (dram::DRAM(dram::DRAM_CODE_ADD_NO_SCAN, b) != 0) die("an add failed");
  });
  c.remove = micros_per(ADDS / 2, [&](int i) {
    std::strcpy(b->STRING_KEY, name(2 * i).c_str());
    if (dram::DRAM(dram::DRAM_CODE_DELETE, b) != 0) die("a delete failed");
  });
  c.rebuild = micros_per(5, [&](int) {
    if (dram::DRAM(dram::DRAM_CODE_REORG, b) != 0) die("a rebuild failed");
  });
  dram::DRAM(dram::DRAM_CODE_CLOSE, b);
  dram::RELEASE_FCB(b);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = (argc > 1 ? std::string(argv[1]) : std::filesystem::temp_directory_path().string()) +
                     "/voran-sync-cost";
  Costs with = run(root + "/with", true), without = run(root + "/without", false);
  std::filesystem::remove_all(root);
  std::printf("%-28s %12s %12s %8s\n", "microseconds per operation", "synced", "not synced", "ratio");
  auto row = [](const char* what, double a, double b) {
    std::printf("%-28s %12.1f %12.1f %7.1fx\n", what, a, b, a / b);
  };
  row("add (code 7)", with.add, without.add);
  row("delete", with.remove, without.remove);
  row("rebuild (2017 slots)", with.rebuild, without.rebuild);
  return 0;
}
