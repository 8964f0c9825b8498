// What a search along a key's probe sequence uses: the checked table size,
// the slot at the current position, and the name test.
#pragma once

#include "dram/dram.h"

namespace dram {

// The table size N of an index file of this length, or 0 when the index is
// malformed: shorter than two slots, not a whole number of slots, or N not
// one of PRIME. Nothing may be probed in a malformed index.
INTEGER TABLE_SIZE(int32_t index_length);

// The length of the index file open through a handle, as the running
// operation learnt it when it made the handle follow the name .IDX
// (FOLLOW_SWAPPED_INDEX); LENGTH -1 when it did not. An index file never
// changes its length in place (a new size is a new file, swapped in), so it
// holds for the whole operation. Cleared by LOCK_OPERATION and
// UNLOCK_OPERATION, so it never outlives one.
struct KNOWN_INDEX_LENGTH {
  int16_t HANDLE = -1;
  int32_t LENGTH = -1;
};
extern KNOWN_INDEX_LENGTH KNOWN_IDX_LENGTH;

// The block whose open opened its index by name last, with the index
// handle; no operation of any block since. For a block that takes no locks
// that open is as fresh a look at the index's name as its first operation
// would take (FOLLOW_SWAPPED_INDEX).
struct FreshOpen {
  const struct DRAM* block = nullptr;
  int16_t handle = -1;
};
extern FreshOpen fresh_open;

// Sets HASH_MAX from the block's index file as it is now (another process
// may have changed it since the open): from the length the operation learnt
// already (KNOWN_IDX_LENGTH), else from the file. False, HASH_MAX 0, when
// malformed.
bool TAKE_TABLE_SIZE(struct DRAM* block);

// Reads the slot of the current position HASH_VALUE (slot HASH_VALUE + 1)
// into IDX_REC, IDXFPOS set. False unless the whole slot was read.
bool PROBE_SLOT(struct DRAM* block);

// True when the text in field (up to its NUL, at most width bytes, at most
// 79), upper-cased, equals key byte for byte. key is an upper-cased
// STRING_KEY.
bool TEXT_KEY_MATCHES(const char* field, int16_t width, const char* key);

// TEXT_KEY_MATCHES of the record's USER_NAME over its 31 bytes.
bool NAME_MATCHES(const USER_RECORD* record, const char* key);

}  // namespace dram
