// The keyed read, codes 4 and 9: follows the key's probe sequence to the
// first slot whose hash code matches and whose record carries the key.

#include "dram/crc.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "dram/ops.h"
#include "dram/probe.h"
#include "futil/futil.h"

namespace dram {

namespace {

// Copies the record just fetched into the block's buffer of its key type and
// tells whether it carries the key searched for. Other key types never match.
bool record_matches(struct DRAM* block, int16_t mode) {
  if (block->DAT_KEYTYPE == KEY_USER) {
    futil::FARMEMMOVE(block->USER_REC, DAT_REC, sizeof(USER_RECORD));
    if (mode == 1) return block->USER_REC->USER_CALLER_NO == block->BINARY_KEY;
    return NAME_MATCHES(block->USER_REC, block->STRING_KEY);
  }
  if (block->DAT_KEYTYPE == KEY_USER_MSG) {
    futil::FARMEMMOVE(block->USER_MSG_REC, DAT_REC, sizeof(USER_MSG_RECORD));
    return block->USER_MSG_REC->USER_MSG_CALLER_NO == block->BINARY_KEY;
  }
  return false;
}

// The search itself, under the read's locks: the found record's delete flag,
// -1, or DRAM_IO_ERROR. Only an empty slot or the end of the sequence stops
// it short of a match; the slot's own flags play no part. A slot or record
// that cannot be read is an error, never "not found": a client that counts
// what it finds would count short. So is a record cut short by the end of
// the data file (no add leaves a slot pointing at one); a record wholly past
// the end is merely no match.
int16_t search(struct DRAM* block, int16_t mode) {
  if (!TAKE_TABLE_SIZE(block)) return -1;
  HASH_CRC = mode == 1 ? block->HASH_KEY : CRC_CALC(block);
  START_HASH();
  while (SEARCH != 0) {
    if (!PROBE_SLOT(block)) return DRAM_IO_ERROR;
    if (block->IDX_REC->HASH_PTR == 0) {
      SEARCH = 0;
      break;
    }
    if (block->IDX_REC->HASH_CODE == HASH_CRC) {
      int16_t got = FETCH_DAT_REC(block);
      if (got < 0 || (got > 0 && got < block->DAT_RECSIZE)) return DRAM_IO_ERROR;
      if (got == block->DAT_RECSIZE && record_matches(block, mode)) return DAT_REC[0];
    }
    SEARCH = NEXT_HASH();
  }
  return -1;
}

}  // namespace

int16_t DRAM_READ(struct DRAM* block, int16_t mode) {
  if (block->DRAM_STATUS == 0) return -1;
  return under_operation_locks(block, [mode](struct DRAM* b) { return search(b, mode); });
}

}  // namespace dram
