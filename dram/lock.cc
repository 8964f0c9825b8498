// Taking and releasing the engine's byte-range locks; the protocol is
// written down in lock.h.

#include "dram/lock.h"

#include <cstdio>

#include "dos/dos.h"
#include "dram/fileio.h"
#include "dram/probe.h"
#include "dram/reorg.h"

namespace dram {

namespace {

// Requests byte ranges through the dos layer and records each granted one in the block, so that
// the unlock calls release exactly that range. LOCK_OPERATION takes the data-file lock, makes the
// index handle follow the current file, then locks the index if asked, and notes in HELD_LOCKS
// what UNLOCK_OPERATION must release. The wait setting, lock_wait, is shared by all blocks.
LockWait lock_wait;

// Tells the client of a refusal, naming the file as its block does.
void tell_refusal(const struct DRAM* block, const char* extension, uint32_t waited_ms) {
  if (lock_wait.on_refused == nullptr) return;
  // Four bytes beyond the name field make room for the extension; the precision below keeps a name
  // without a terminator from being read past its field.
  char file[sizeof block->DRAM_FNAME + 4];
  std::snprintf(file, sizeof file, "%.*s%s", static_cast<int>(sizeof block->DRAM_FNAME - 1), block->DRAM_FNAME,
                extension);
  lock_wait.on_refused(lock_wait.context, file, waited_ms);
}

// One lock request, asked again in the transfer rhythm while another handle
// holds the range, as often as the lock wait allows.
int16_t take_range(const struct DRAM* block, int16_t handle, const char* extension, LONGINTEGER offset,
                   LONGINTEGER length) {
  for (int refusals = 0;; ++refusals) {
    if (dos::lock(handle, offset, length) == 0) return 0;
    if (dos::last_error() != dos::ERR_LOCKED) return DRAM_BUSY;
    tell_refusal(block, extension, static_cast<uint32_t>(refusals) * RETRY_PAUSE_MS);
    // Tested after the report, so the last refusal is told too: with retries 2 the range is asked
    // for three times, and the waits told are 0, 1 and 2 times RETRY_PAUSE_MS.
    if (refusals >= lock_wait.retries) return DRAM_BUSY;
    dos::delay_ms(RETRY_PAUSE_MS);
  }
}

}  // namespace

LockWait set_lock_wait(const LockWait& wait) {
  LockWait previous = lock_wait;
  lock_wait = wait;
  return previous;
}

int16_t LOCK_DAT(struct DRAM* block, LONGINTEGER offset, LONGINTEGER length) {
  // Success with nothing recorded: a later UNLOCK_DAT finds no active lock and makes no unlock
  // call.
  if (block->RECORD_LOCKING == 0) return 0;
  if (take_range(block, block->DAT_HANDLE, ".CTL", offset, length) != 0) return DRAM_BUSY;
  block->DAT_LOCK_ACTIVE = 1;
  block->DAT_LOCK_OFFSET = offset;
  block->DAT_LOCK_LGTH = length;
  return 0;
}

void UNLOCK_DAT(struct DRAM* block) {
  if (block->DAT_LOCK_ACTIVE != 0) {
    dos::unlock(block->DAT_HANDLE, block->DAT_LOCK_OFFSET, block->DAT_LOCK_LGTH);
  }
  block->DAT_LOCK_ACTIVE = 0;
}

int16_t LOCK_IDX(struct DRAM* block, LONGINTEGER offset, LONGINTEGER length) {
  if (block->RECORD_LOCKING == 0) return 0;
  if (take_range(block, block->IDX_HANDLE, ".IDX", offset, length) != 0) return DRAM_BUSY;
  block->IDX_LOCK_ACTIVE = 1;
  block->IDX_LOCK_OFFSET = offset;
  block->IDX_LOCK_LGTH = length;
  return 0;
}

void UNLOCK_IDX(struct DRAM* block) {
  if (block->IDX_LOCK_ACTIVE != 0) {
    dos::unlock(block->IDX_HANDLE, block->IDX_LOCK_OFFSET, block->IDX_LOCK_LGTH);
  }
  block->IDX_LOCK_ACTIVE = 0;
}

int16_t LOCK_OPERATION(struct DRAM* block, bool with_index, HELD_LOCKS* held) {
  *held = HELD_LOCKS{};
  KNOWN_IDX_LENGTH = KNOWN_INDEX_LENGTH{};
  if (block->DAT_LOCK_ACTIVE == 0) {
    if (LOCK_DAT(block, 0, static_cast<LONGINTEGER>(block->DAT_RECSIZE)) != 0) return DRAM_BUSY;
    held->dat = true;
  }
  // Must come before the index lock: with one recorded it returns without looking at the name, and
  // the operation could work on a replaced index.
  if (!FOLLOW_SWAPPED_INDEX(block)) {
    UNLOCK_OPERATION(block, *held);
    *held = HELD_LOCKS{};
    return DRAM_IO_ERROR;
  }
  if (with_index && block->IDX_LOCK_ACTIVE == 0) {
    if (LOCK_IDX(block, 0, sizeof(IDX_RECORD)) != 0) {
      // Releases the data-file lock only if this call took it; one the client already held stays.
      UNLOCK_OPERATION(block, *held);
      *held = HELD_LOCKS{};
      return DRAM_BUSY;
    }
    held->idx = true;
  }
  return 0;
}

void UNLOCK_OPERATION(struct DRAM* block, const HELD_LOCKS& held) {
  KNOWN_IDX_LENGTH = KNOWN_INDEX_LENGTH{};
  if (held.idx) UNLOCK_IDX(block);
  if (held.dat) UNLOCK_DAT(block);
}

}  // namespace dram
