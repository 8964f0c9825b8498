// Add, codes 3 and 7: refuses a key that a live record holds, puts the new
// record in the place of a deleted one or at the end of the data file, enters
// its slot, and enlarges the index once the record count passes 3N/4.
//
// Writes go record, slot, header, each checked, and the add stops at the
// first that fails: a slot is written only once its record is, so no slot
// ever points at a record that was not wholly written. The record is synced
// before the slot is written, and the index before the add returns 0, so an
// acknowledged add survives a power cut. SRCH_DEL's claim comes
// before them all; a claim that outlives a failed write costs a deleted
// record its undelete, never a live record its place. In a batch
// (set_batch_adds) the record is written unsynced and the slot and header
// are held in memory; sync_batch (and the enlargement, which calls it
// first) syncs the data file, then writes the held slots and syncs the
// index, so that no order across the two files is needed.

#include "dram/add.h"

#include <cstddef>
#include <iterator>

#include "dos/dos.h"
#include "dram/crc.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "dram/ops.h"
#include "dram/probe.h"
#include "dram/reorg.h"
#include "futil/futil.h"

namespace dram {

namespace {

constexpr LONGINTEGER SLOT = sizeof(IDX_RECORD);
// Slots per read of SRCH_DEL: a 32,117-slot table in four reads.
constexpr INTEGER SCAN_SLOTS = 8192;

bool batch_adds = false;

// An add's sync of one file; left to sync_batch in a batch.
bool sync_unless_batched(int16_t handle) { return batch_adds || sync_file(handle); }

// An add's write of the slot in IDX_REC; in a batch held in memory until
// sync_batch has synced the data file.
bool put_slot(struct DRAM* block, LONGINTEGER position) {
  if (!batch_adds) return WRITE_SLOT_AT(block, position);
  HOLD_SLOT_AT(block, position);
  return true;
}

// Where the walk along the key's probe sequence settled.
struct PLACE {
  bool reuse = false;          // a deleted record to take over, with its slot
  LONGINTEGER reuse_slot = 0;  // that slot's byte position
  INTEGER reuse_ptr = 0;       // that record's number
  LONGINTEGER stop = 0;        // the empty slot that ended the sequence, if any
};

enum class WALK { PLACED, DUPLICATE, FULL, FAILED };

// The record fits the engine's record buffer (the client may have changed
// DAT_RECSIZE since the open), and the key field starts inside the record
// and, for a binary key, all 4 bytes of it do.
bool record_layout_usable(const struct DRAM* block) {
  if (block->DAT_RECSIZE < 1 || block->DAT_RECSIZE > DAT_REC_SIZE || block->DAT_KEYPOS < 0) return false;
  if (block->DAT_KEYTYPE == KEY_USER) return block->DAT_KEYPOS < block->DAT_RECSIZE;
  return block->DAT_KEYPOS + 4 <= block->DAT_RECSIZE;
}

// Whether the record in DAT_REC holds the block's key. Key type 0: the text
// at DAT_KEYPOS, no wider than a name field (as the read compares it),
// upper-cased, equals STRING_KEY. Others: the 32-bit number at DAT_KEYPOS
// equals BINARY_KEY.
bool key_matches(const struct DRAM* block) {
  const BYTE* key = DAT_REC + block->DAT_KEYPOS;
  if (block->DAT_KEYTYPE == KEY_USER) {
    int16_t room = block->DAT_RECSIZE - block->DAT_KEYPOS;
    if (room > static_cast<int16_t>(sizeof(USER_RECORD::USER_NAME))) room = sizeof(USER_RECORD::USER_NAME);
    return TEXT_KEY_MATCHES(reinterpret_cast<const char*>(key), room, block->STRING_KEY);
  }
  LONGINTEGER number = key[0] | key[1] << 8 | key[2] << 16 | static_cast<LONGINTEGER>(key[3]) << 24;
  return number == block->BINARY_KEY;
}

// Fetches the record of the slot in IDX_REC and tells whether it is there
// whole and says deleted itself: a slot's flag alone never hands over a
// record (a client may have rewritten it live, or a peer died between the
// writes of an undelete). -1 when the fetch failed.
int16_t record_deleted(struct DRAM* block) {
  int16_t got = FETCH_DAT_REC(block);
  if (got < 0) return -1;
  return got == block->DAT_RECSIZE && DAT_REC[0] != 0 ? 1 : 0;
}

// Whether the record in DAT_REC stores code as its hash code.
bool stored_code_is(const struct DRAM* block, INTEGER code) {
  LONGINTEGER at = block->DAT_KEYTYPE == KEY_USER ? offsetof(USER_RECORD, USER_HASH_CODE)
                                                   : offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE);
  return at + 2 <= static_cast<LONGINTEGER>(block->DAT_RECSIZE) && (DAT_REC[at] | DAT_REC[at + 1] << 8) == code;
}

// Walks the key's probe sequence (HASH_CRC set) to the place of the new
// record. The first deleted slot of another hash code whose record says
// deleted too is held as the candidate; a deleted record of this very key,
// met later through its own (not re-used) slot, wins over it. A live record
// with the key refuses the add. A deleted one behind a re-used slot, its
// stored code the slot's, is held: its own slot, met later, is taken as
// above; with none later it is a claim whose record write never landed,
// and as a read finds the key there first, the add takes it over through
// that slot (over any other candidate).
WALK walk_sequence(struct DRAM* block, PLACE* place) {
  PLACE held;  // the first such record behind a re-used slot
  START_HASH();
  while (SEARCH != 0) {
    if (!PROBE_SLOT(block)) return WALK::FAILED;
    const IDX_RECORD& slot = *block->IDX_REC;
    if (slot.HASH_PTR == 0) {
      place->stop = block->IDXFPOS;
      SEARCH = 0;
      if (held.reuse) *place = held;
      return WALK::PLACED;
    }
    if (slot.HASH_CODE != HASH_CRC) {
      if (!place->reuse && slot.HASH_DEL_FLG != 0 && slot.HASH_RE_USED == 0) {
        int16_t deleted = record_deleted(block);
        if (deleted < 0) return WALK::FAILED;
        if (deleted != 0) *place = PLACE{true, block->IDXFPOS, slot.HASH_PTR, 0};
      }
    } else {
      int16_t got = FETCH_DAT_REC(block);
      if (got < 0) return WALK::FAILED;
      if (got == block->DAT_RECSIZE && key_matches(block)) {
        if (DAT_REC[0] == 0) return WALK::DUPLICATE;
        if (slot.HASH_RE_USED == 0 && (!held.reuse || slot.HASH_PTR == held.reuse_ptr)) {
          *place = PLACE{true, block->IDXFPOS, slot.HASH_PTR, 0};
          SEARCH = 0;
          return WALK::PLACED;
        }
        if (slot.HASH_RE_USED != 0 && !held.reuse && stored_code_is(block, HASH_CRC)) {
          held = PLACE{true, block->IDXFPOS, slot.HASH_PTR, 0};
        }
      }
    }
    SEARCH = NEXT_HASH();
  }
  if (held.reuse) *place = held;
  return place->reuse ? WALK::PLACED : WALK::FULL;
}

// The new record as it goes to the file: the client's record, its hash-code
// field set to HASH_CRC, cut or padded with zero bytes to DAT_RECSIZE.
void stage_record(struct DRAM* block, BYTE* out) {
  futil::FARMEMSET(out, 0, block->DAT_RECSIZE);
  const void* record;
  int16_t size;
  if (block->DAT_KEYTYPE == KEY_USER) {
    block->USER_REC->USER_HASH_CODE = HASH_CRC;
    record = block->USER_REC;
    size = sizeof(USER_RECORD);
  } else {
    block->USER_MSG_REC->USER_MSG_HASH_CODE = HASH_CRC;
    record = block->USER_MSG_REC;
    size = sizeof(USER_MSG_RECORD);
  }
  futil::FARMEMMOVE(out, record, size < block->DAT_RECSIZE ? size : block->DAT_RECSIZE);
}

// The add under its locks.
int16_t add_record(struct DRAM* block, int16_t mode) {
  if (!TAKE_TABLE_SIZE(block)) return -1;
  const INTEGER threshold = static_cast<INTEGER>((static_cast<LONGINTEGER>(HASH_MAX) * 3) >> 2);
  const LONGINTEGER recsize = static_cast<LONGINTEGER>(block->DAT_RECSIZE);
  int32_t data_length = dos::file_length(block->DAT_HANDLE);
  if (data_length < 0 || !READ_SLOT_AT(block, 0)) return DRAM_IO_ERROR;
  INTEGER count = block->IDX_REC->HASH_CODE;
  // Records 1..count lie wholly in the data file after the placeholder, or
  // the pair is damaged: refused, rather than enlarging the index for
  // records that are not there.
  if (count >= static_cast<LONGINTEGER>(data_length) / recsize) return -1;

  HASH_CRC = CRC_CALC(block);
  PLACE place;
  switch (walk_sequence(block, &place)) {
    case WALK::PLACED: break;
    case WALK::DUPLICATE:
    case WALK::FULL: return -1;
    case WALK::FAILED: return DRAM_IO_ERROR;
  }

  LONGINTEGER slot_at;
  LONGINTEGER record_at;
  if (place.reuse) {
    slot_at = place.reuse_slot;
    record_at = place.reuse_ptr * recsize;
  } else {
    slot_at = place.stop;
    record_at = 0;
    if (mode == 0 && SRCH_DEL(block, &record_at) != 0) return DRAM_IO_ERROR;
    if (record_at == 0) {
      // Appended at the last whole record boundary, so that the record's
      // number times the record size is where it lies even when a failed
      // write left a piece of a record at the end of the file.
      LONGINTEGER number = static_cast<LONGINTEGER>(data_length) / recsize;
      if (number > 0xFFFF) return -1;
      record_at = number * recsize;
      ++count;
    }
  }

  BYTE record[DAT_REC_SIZE];
  stage_record(block, record);
  block->DATFPOS = record_at;
  if (SEEKFILE(block->DAT_HANDLE, record_at, 0) != 0 ||
      WRITEFILE(block->DAT_HANDLE, record, block->DAT_RECSIZE) != block->DAT_RECSIZE ||
      !sync_unless_batched(block->DAT_HANDLE)) {
    return DRAM_IO_ERROR;
  }

  *block->IDX_REC = IDX_RECORD{record[0], 0, HASH_CRC, static_cast<INTEGER>(record_at / recsize)};
  if (!put_slot(block, slot_at)) return DRAM_IO_ERROR;
  // The header slot is rewritten by every add, also when the count stays.
  *block->IDX_REC = IDX_RECORD{0, 0, count, 0};
  bool header_written = put_slot(block, 0) && sync_unless_batched(block->IDX_HANDLE);
  block->IDXFPOS = slot_at;
  if (!header_written) return DRAM_IO_ERROR;

  // An index of the largest size has nothing to grow into. The new index
  // is synced before it is swapped in, so what it points at is synced first.
  if (count > threshold && HASH_MAX < PRIME[std::size(PRIME) - 1]) {
    if (batch_adds && sync_batch(block) != 0) return DRAM_IO_ERROR;
    IDX_EXPAND(block);
  }
  return 0;
}

}  // namespace

int16_t SRCH_DEL(struct DRAM* block, LONGINTEGER* position) {
  *position = 0;
  if (!TAKE_TABLE_SIZE(block)) return DRAM_IO_ERROR;
  static IDX_RECORD slots[SCAN_SLOTS];
  for (LONGINTEGER first = 1; first <= HASH_MAX; first += SCAN_SLOTS) {
    LONGINTEGER left = HASH_MAX - first + 1;
    LONGINTEGER n = left < SCAN_SLOTS ? left : SCAN_SLOTS;
    int32_t bytes = static_cast<int32_t>(n * SLOT);
    if (READ_BLOCK(block->IDX_HANDLE, first * SLOT, slots, bytes) != bytes) return DRAM_IO_ERROR;
    PATCH_HELD_SLOTS(block->IDX_HANDLE, first * SLOT, slots, bytes);
    for (LONGINTEGER i = 0; i < n; ++i) {
      if (slots[i].HASH_DEL_FLG == 0 || slots[i].HASH_RE_USED != 0 || slots[i].HASH_PTR == 0) continue;
      *block->IDX_REC = slots[i];
      int16_t deleted = record_deleted(block);
      if (deleted < 0) return DRAM_IO_ERROR;
      if (deleted == 0) continue;
      block->IDX_REC->HASH_RE_USED = 1;
      if (!WRITE_SLOT_AT(block, (first + i) * SLOT)) return DRAM_IO_ERROR;
      *position = block->IDX_REC->HASH_PTR * static_cast<LONGINTEGER>(block->DAT_RECSIZE);
      return 0;
    }
  }
  return 0;
}

bool set_batch_adds(bool on) {
  bool previous = batch_adds;
  batch_adds = on;
  return previous;
}

int16_t sync_batch(struct DRAM* block) {
  if (!sync_file(block->DAT_HANDLE)) {
    // The held slots would reach records that may not be on the disk: the
    // batch's records are left as adds cut short before their slots.
    FORGET_HELD_SLOTS(block->IDX_HANDLE);
    return DRAM_IO_ERROR;
  }
  return WRITE_HELD_SLOTS(block) && sync_file(block->IDX_HANDLE) ? 0 : DRAM_IO_ERROR;
}

int16_t DRAM_ADD(struct DRAM* block, int16_t mode) {
  if (block->DRAM_STATUS == 0 || !record_layout_usable(block)) return -1;
  return under_operation_locks(block, [mode](struct DRAM* b) { return add_record(b, mode); });
}

}  // namespace dram
