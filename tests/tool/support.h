// Shared by the tool's tests: whether the engine has its write side yet,
// and the checker's faults as a set of kinds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "dram/check.h"
#include "dram/dram.h"

namespace tool_testing {

// True when the dispatcher adds records (code 3 answers something other
// than 1, its answer to a code it does not know). dir is a DOS directory
// where a scratch database PROBE may be made.
inline bool engine_adds(const std::string& dir) {
  struct dram::DRAM* b = dram::ALLOCATE_FCB();
  std::strcpy(b->DRAM_PATH, dir.c_str());
  std::strcpy(b->DRAM_FNAME, "PROBE");
  b->DAT_RECSIZE = 176;
  b->DAT_KEYPOS = 1;
  b->DAT_KEYTYPE = dram::KEY_USER;
  bool adds = false;
  if (dram::DRAM(dram::DRAM_CODE_CREATE, b) == 0) {
    std::strcpy(b->STRING_KEY, "PROBE");
    std::strcpy(b->USER_REC->USER_NAME, "PROBE");
    adds = dram::DRAM(3, b) != 1;
    dram::DRAM(dram::DRAM_CODE_CLOSE, b);
  }
  dram::RELEASE_FCB(b);
  return adds;
}

#define SKIP_WITHOUT_WRITE_SIDE(dir) \
  if (!tool_testing::engine_adds(dir)) GTEST_SKIP() << "the engine has no add operation yet"

inline std::set<dram::FAULT> kinds(const dram::CHECK_REPORT& report) {
  std::set<dram::FAULT> out;
  for (const dram::CHECK_FAULT& f : report.faults) out.insert(f.kind);
  return out;
}

// The faults one per line, for failure messages.
inline std::string listed(const dram::CHECK_REPORT& report) {
  std::string out;
  for (const dram::CHECK_FAULT& f : report.faults) out += std::string(dram::FAULT_NAME(f.kind)) + ": " + f.text + "\n";
  return out;
}

}  // namespace tool_testing
