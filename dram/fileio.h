// Record and slot I/O of the engine (READFILE, WRITEFILE and SEEKFILE are in
// dram.h, since clients use them too).
//
// Every record and slot transfer goes through READFILE/WRITEFILE: pieces of
// at most TRANSFER_PIECE bytes, a refusal retried after RETRY_PAUSE_MS, at
// most RETRY_LIMIT retries per call. The same rhythm paces the lock retries.
// The engine's own bulk transfers of an index (the scan for deleted records,
// the rebuild's table) go through READ_BLOCK/WRITE_BLOCK: the same rhythm,
// in one piece.
#pragma once

#include "dram/dram.h"

namespace dram {

inline constexpr int16_t TRANSFER_PIECE = 512;
inline constexpr int RETRY_LIMIT = 20;
inline constexpr uint32_t RETRY_PAUSE_MS = 500;

// The engine-wide record buffer: each record read from a data file lands
// here. DAT_RECSIZE never exceeds its size.
inline constexpr int16_t DAT_REC_SIZE = 256;
extern BYTE DAT_REC[DAT_REC_SIZE];

// Reads record HASH_PTR of the block's IDX_REC into DAT_REC, with DATFPOS set
// to HASH_PTR * DAT_RECSIZE. Returns READFILE's result, or -1 when the seek
// failed. Only a result of DAT_RECSIZE is a record: anything less (a slot
// pointing past the end of the data file, a short read) leaves DAT_REC partly
// stale and must be taken as no record.
int16_t FETCH_DAT_REC(struct DRAM* block);

// Reads the 6-byte slot at byte position of the index file into IDX_REC,
// with IDXFPOS set to position. False unless all 6 bytes were read.
bool READ_SLOT_AT(struct DRAM* block, LONGINTEGER position);
// Writes IDX_REC at byte position of the index file, with IDXFPOS set to
// position. False unless all 6 bytes were written.
bool WRITE_SLOT_AT(struct DRAM* block, LONGINTEGER position);

// Slots kept in memory, not yet written (the adds of a batch: add.cc).
// HOLD_SLOT_AT keeps IDX_REC as the slot at position of the block's index;
// READ_SLOT_AT answers from the held slots, PATCH_HELD_SLOTS lays them over
// a block read of the index, and a WRITE_SLOT_AT to a held position updates
// the held slot too. WRITE_HELD_SLOTS writes each held position once, its
// latest slot, in the order of those last holds (so a header held by every
// add goes last; the block's IDX_REC and IDXFPOS are kept) and forgets
// them, also when a write fails; FORGET_HELD_SLOTS forgets them unwritten.
void HOLD_SLOT_AT(struct DRAM* block, LONGINTEGER position);
void PATCH_HELD_SLOTS(int16_t handle, LONGINTEGER position, void* buffer, int32_t count);
bool HOLDS_SLOTS(int16_t handle);
bool WRITE_HELD_SLOTS(struct DRAM* block);
void FORGET_HELD_SLOTS(int16_t handle);

// Reads (writes) count bytes at position as one transfer, refusals retried
// as READFILE retries them. Returns the bytes moved (fewer at the end of
// the file, or when the disk is full), or a negative value once refused too
// often.
int32_t READ_BLOCK(int16_t handle, LONGINTEGER position, void* buffer, int32_t count);
int32_t WRITE_BLOCK(int16_t handle, LONGINTEGER position, const void* buffer, int32_t count);

}  // namespace dram
