// How the keyed read costs grow with the table's load: the engine has no
// cache, so every probe is a 6-byte positional read (after a question about
// locks held elsewhere), every hash-code match a record fetch. Databases are
// written raw by the tests' fixture writer. bench/compare.cc sets the engine
// beside its peers.
//
//   build/bin/dram_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dram/crc.h"
#include "dram/dram.h"
#include "tests/dram/fixture.h"
#include "tests/support/fake_env.h"

namespace {

std::string caller_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "CALLER %05d", i);
  return name;
}

// A USER database of `callers` records in a table of `table_size` slots,
// written into a temporary drive B:, open in a block for the benchmark.
class UserDatabase {
 public:
  UserDatabase(int callers, uint16_t table_size) {
    setenv("DOS_DRIVE_B", dir_.path().c_str(), 1);
    dram_fixture::Database db(176, table_size);
    for (int i = 0; i < callers; ++i) {
      dram_fixture::Caller c;
      c.name = caller_name(i);
      c.number = static_cast<uint32_t>(i + 1);
      db.add_user(c);
    }
    db.write(dir_.file("USER"));
    block_ = dram::ALLOCATE_FCB();
    std::strcpy(block_->DRAM_PATH, "B:");
    std::strcpy(block_->DRAM_FNAME, "USER");
    block_->DAT_RECSIZE = 176;
    block_->DAT_KEYPOS = 1;
    block_->DAT_KEYTYPE = dram::KEY_USER;
    dram::DRAM(dram::DRAM_CODE_OPEN, block_);
  }
  ~UserDatabase() {
    dram::DRAM(dram::DRAM_CODE_CLOSE, block_);
    dram::RELEASE_FCB(block_);
  }
  struct dram::DRAM* block() const { return block_; }

 private:
  testing_support::TempDir dir_;
  struct dram::DRAM* block_ = nullptr;
};

// Reads every caller by name, in turn; args: callers, table size.
void BM_ReadByName(benchmark::State& state) {
  int callers = static_cast<int>(state.range(0));
  UserDatabase db(callers, static_cast<uint16_t>(state.range(1)));
  std::vector<std::string> names;
  for (int i = 0; i < callers; ++i) names.push_back(caller_name(i));
  size_t next = 0;
  for (auto _ : state) {
    std::strcpy(db.block()->STRING_KEY, names[next].c_str());
    benchmark::DoNotOptimize(dram::DRAM(dram::DRAM_CODE_READ, db.block()));
    next = (next + 1) % names.size();
  }
  state.counters["load"] = static_cast<double>(callers) / static_cast<double>(state.range(1));
  state.SetItemsProcessed(state.iterations());
}
// 3/4 of N is where an add would enlarge the index.
BENCHMARK(BM_ReadByName)->Args({100, 503})->Args({377, 503})->Args({1512, 2017})->Args({24087, 32117});

// A name that is not there: the probe runs to the first empty slot.
void BM_ReadAbsent(benchmark::State& state) {
  UserDatabase db(static_cast<int>(state.range(0)), static_cast<uint16_t>(state.range(1)));
  for (auto _ : state) {
    std::strcpy(db.block()->STRING_KEY, "NOBODY AT ALL");
    benchmark::DoNotOptimize(dram::DRAM(dram::DRAM_CODE_READ, db.block()));
  }
}
BENCHMARK(BM_ReadAbsent)->Args({100, 503})->Args({377, 503})->Args({24087, 32117});

// The bit-by-bit CRC of a 30-character name.
void BM_KeyHash(benchmark::State& state) {
  struct dram::DRAM* b = dram::ALLOCATE_FCB();
  for (auto _ : state) {
    std::strcpy(b->STRING_KEY, "Mary Ann Smithson-Whitacre III");
    benchmark::DoNotOptimize(dram::CRC_CALC(b));
  }
  dram::RELEASE_FCB(b);
}
BENCHMARK(BM_KeyHash);

}  // namespace
