// The table size check, slot probes and the name test.

#include "dram/probe.h"

#include "dos/dos.h"
#include "dram/crc.h"
#include "dram/fileio.h"
#include "futil/futil.h"

namespace dram {

// Derives the table size from the index file's length, reads the slot at the shared position
// HASH_VALUE, and compares a record's text with a key. A search calls TAKE_TABLE_SIZE first, which
// sets HASH_MAX, then PROBE_SLOT at each step.
INTEGER TABLE_SIZE(int32_t index_length) {
  constexpr int32_t slot = sizeof(IDX_RECORD);
  if (index_length < 2 * slot || index_length % slot != 0) return 0;
  int32_t n = index_length / slot - 1;
  for (INTEGER prime : PRIME) {
    if (n == prime) return prime;
  }
  return 0;
}

KNOWN_INDEX_LENGTH KNOWN_IDX_LENGTH;
FreshOpen fresh_open;

bool TAKE_TABLE_SIZE(struct DRAM* block) {
  // A length learnt through another handle is not used; the file is asked instead.
  bool known = KNOWN_IDX_LENGTH.HANDLE == block->IDX_HANDLE && KNOWN_IDX_LENGTH.LENGTH >= 0;
  HASH_MAX = TABLE_SIZE(known ? KNOWN_IDX_LENGTH.LENGTH : dos::file_length(block->IDX_HANDLE));
  return HASH_MAX != 0;
}

bool PROBE_SLOT(struct DRAM* block) {
  // The header fills the first slot, so position 0 is read at byte 6.
  return READ_SLOT_AT(block, (static_cast<LONGINTEGER>(HASH_VALUE) + 1) * sizeof(IDX_RECORD));
}

bool TEXT_KEY_MATCHES(const char* field, int16_t width, const char* key) {
  char text[80];
  if (width > static_cast<int16_t>(sizeof text) - 1) width = sizeof text - 1;
  int16_t n = 0;
  while (n < width && field[n] != '\0') {
    text[n] = field[n];
    ++n;
  }
  text[n] = '\0';
  // Only the local copy is upper-cased; the record keeps its own case.
  futil::FARSTRUPR(text);
  return futil::FARSTRCMP(text, key) == 0;
}

bool NAME_MATCHES(const USER_RECORD* record, const char* key) {
  return TEXT_KEY_MATCHES(record->USER_NAME, sizeof record->USER_NAME, key);
}

}  // namespace dram
