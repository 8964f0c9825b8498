// The table size check, slot probes and the name test.

#include "dram/probe.h"

#include "dos/dos.h"
#include "dram/crc.h"
#include "dram/fileio.h"
#include "futil/futil.h"

namespace dram {

INTEGER TABLE_SIZE(int32_t index_length) {
  constexpr int32_t slot = sizeof(IDX_RECORD);
  if (index_length < 2 * slot || index_length % slot != 0) return 0;
  int32_t n = index_length / slot - 1;
  for (INTEGER prime : PRIME) {
    if (n == prime) return prime;
  }
  return 0;
}

bool TAKE_TABLE_SIZE(struct DRAM* block) {
  HASH_MAX = TABLE_SIZE(dos::file_length(block->IDX_HANDLE));
  return HASH_MAX != 0;
}

bool PROBE_SLOT(struct DRAM* block) {
  return READ_SLOT_AT(block, (static_cast<LONGINTEGER>(HASH_VALUE) + 1) * sizeof(IDX_RECORD));
}

bool NAME_MATCHES(const USER_RECORD* record, const char* key) {
  char name[80];
  int16_t n = 0;
  while (n < static_cast<int16_t>(sizeof record->USER_NAME) && record->USER_NAME[n] != '\0') {
    name[n] = record->USER_NAME[n];
    ++n;
  }
  name[n] = '\0';
  futil::FARSTRUPR(name);
  return futil::FARSTRCMP(name, key) == 0;
}

}  // namespace dram
