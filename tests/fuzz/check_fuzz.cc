// The checker on arbitrary bytes: a key type, then the index's bytes and the
// data file's. It must never read outside what it was given, loop, or
// overflow; and it must find nothing in a pair only when the engine could
// use it (the open's rule for the index's length is one of the checker's).

#include <cstdint>

#include "dram/check.h"
#include "dram/probe.h"
#include "tests/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  bool user = in.byte() % 2 == 0;
  dram::PAIR_BYTES files;
  std::string idx = in.piece(65535), ctl = in.rest();
  files.idx.assign(idx.begin(), idx.end());
  files.ctl.assign(ctl.begin(), ctl.end());
  files.idx_length = static_cast<uint32_t>(idx.size());
  files.ctl_length = static_cast<uint32_t>(ctl.size());
  dram::CHECK_REPORT report;
  dram::check_files(user ? dram::KEY_USER : dram::KEY_USER_MSG, user ? 176 : 16, files, &report);
  if (report.faults.empty() && dram::TABLE_SIZE(static_cast<int32_t>(idx.size())) == 0) __builtin_trap();
  return 0;
}
