// The scan behind add code 3 for a deleted record anywhere in the index.
#pragma once

#include "dram/dram.h"

namespace dram {

// Claims the first slot, in file order, that is deleted, not re-used and
// points at a record: marks it re-used and writes it back, leaving it in
// IDX_REC and its position in IDXFPOS. Returns the claimed record's byte
// position in the data file, or 0 when there is none or a transfer failed
// (nothing claimed then). Reads the table 128 slots at a time. Called by the
// add under its locks.
LONGINTEGER SRCH_DEL(struct DRAM* block);

}  // namespace dram
