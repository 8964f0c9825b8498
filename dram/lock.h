// The engine's byte-range locks (LOCK_DAT and UNLOCK_DAT are in dram.h,
// since clients may hold the data-file lock across operations).
//
// The protocol. Locks are taken only by blocks with RECORD_LOCKING set; a
// block without it takes none and is kept out by none.
//  - Data file, bytes 0 .. DAT_RECSIZE-1, the placeholder record: the
//    database's token. Every operation holds it from before it takes a file
//    length until after its last transfer: read, add, delete, undelete,
//    rebuild and expansion; and a client that rewrites a record it read holds
//    it from before the read until after the write.
//  - Index file, bytes 0..5, the header slot: held inside the data-file lock
//    by read, add, delete and undelete. The rebuild does not take it, since
//    it replaces the index file.
//  - Order: data file, then index file; released index file first.
//  - Why these bytes: neither range is a data record or a table slot, so a
//    lock never refuses another process's transfers of records and slots
//    (READFILE would wait those out); the ranges only exclude lockers from
//    each other.
//  - A refused lock (another handle holds an overlapping range) is asked for
//    again every 500 ms, 20 times (or as set_lock_wait says); then, or at
//    once on any other refusal, the operation gives up with DRAM_BUSY,
//    releases what it took, and has changed nothing.
//  - A lock already recorded in the block (the client holds it across
//    operations, or an add runs the expansion) is worked under and left held.
//  - A lock belongs to the handle that took it (dos::lock): closing that
//    handle drops it, and the same handle may lock its own range again.
//  - A rebuild or an enlargement renames the index file away and a new one
//    in (reorg.h). Once an operation holds the data-file lock, and before it
//    locks or reads the index, its block's index handle is made to follow
//    the name .IDX, so that no locking operation works on a replaced index.
//    The enlargement inside an add moves the add's index lock from the old
//    handle to the new one.
// At most one range per file is recorded in a block (DAT_LOCK_*, IDX_LOCK_*).
#pragma once

#include "dram/dram.h"

namespace dram {

// As LOCK_DAT and UNLOCK_DAT, for the index file and the IDX_LOCK_* fields.
int16_t LOCK_IDX(struct DRAM* block, LONGINTEGER offset, LONGINTEGER length);
void UNLOCK_IDX(struct DRAM* block);

// Which locks an operation took itself, and so must release.
struct HELD_LOCKS {
  bool dat = false;
  bool idx = false;
};

// Takes an operation's locks by the protocol: the data-file token, then, when
// with_index, the index header slot; a lock already recorded is kept as it
// is. In between, the block's index handle follows a swapped index
// (FOLLOW_SWAPPED_INDEX). 0, or DRAM_BUSY, or DRAM_IO_ERROR when the index
// now named could not be opened, with everything this call took released
// again.
int16_t LOCK_OPERATION(struct DRAM* block, bool with_index, HELD_LOCKS* held);
// Releases what LOCK_OPERATION took, index file first.
void UNLOCK_OPERATION(struct DRAM* block, const HELD_LOCKS& held);

// op(block) under an operation's locks (LOCK_OPERATION with the index),
// released after it: op's result, or the locks' refusal with op not run.
template <class Op>
int16_t under_operation_locks(struct DRAM* block, Op op) {
  HELD_LOCKS held;
  if (int16_t refused = LOCK_OPERATION(block, true, &held); refused != 0) return refused;
  int16_t result = op(block);
  UNLOCK_OPERATION(block, held);
  return result;
}

}  // namespace dram
