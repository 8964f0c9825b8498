// The scan behind add code 3 for a deleted record anywhere in the index.
#pragma once

#include "dram/dram.h"

namespace dram {

// Claims the first slot, in file order, that is deleted, not re-used and
// points at a whole record whose own delete flag is set: marks it re-used
// and writes it back, leaving it in IDX_REC and its position in IDXFPOS.
// Sets *position to the claimed record's byte position in the data file, or
// 0 when there is none, and returns 0; DRAM_IO_ERROR when a transfer failed.
// Reads the table in blocks of 8,192 slots, each in one transfer. Called by
// the add under its locks.
int16_t SRCH_DEL(struct DRAM* block, LONGINTEGER* position);

}  // namespace dram
