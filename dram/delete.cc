// Delete and undelete by name, codes 10 and 11, for caller records (key type
// 0): the record's delete flag and its slot's copy of it are set or cleared.
// A record is never moved or removed.
//
// A slot marked deleted lets an add overwrite its record, so the slot says
// deleted only while its record does: delete writes the record before the
// slot, undelete the slot before the record, each synced before the next,
// so that the order holds on the disk too. A write that fails stops the
// operation with the two flags at worst saying live and deleted, which the
// read reports by the record and which no add overwrites.

#include "dram/delete.h"

#include "dram/crc.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "dram/ops.h"
#include "dram/probe.h"
#include "futil/futil.h"

namespace dram {

namespace {

// Finds the record named STRING_KEY along its probe sequence, under the
// operation's locks: 0 found (the record in USER_REC, its slot in IDX_REC,
// IDXFPOS and DATFPOS their positions), -1 absent or a malformed index, or
// DRAM_IO_ERROR. A re-used slot is passed over: the record it points to
// belongs to another slot, the one whose flags describe it.
int16_t find_named(struct DRAM* block) {
  if (!TAKE_TABLE_SIZE(block)) return -1;
  HASH_CRC = CRC_CALC(block);
  START_HASH();
  while (SEARCH != 0) {
    if (!PROBE_SLOT(block)) return DRAM_IO_ERROR;
    const IDX_RECORD& slot = *block->IDX_REC;
    if (slot.HASH_PTR == 0) return -1;
    if (slot.HASH_CODE == HASH_CRC && slot.HASH_RE_USED == 0) {
      int16_t got = FETCH_DAT_REC(block);
      if (got < 0) return DRAM_IO_ERROR;
      if (got == block->DAT_RECSIZE && MOV_TEST(block, block->USER_REC)) return 0;
    }
    SEARCH = NEXT_HASH();
  }
  return -1;
}

bool write_user_record(struct DRAM* block) {
  constexpr int16_t size = sizeof(USER_RECORD);
  return SEEKFILE(block->DAT_HANDLE, block->DATFPOS, 0) == 0 &&
         WRITEFILE(block->DAT_HANDLE, block->USER_REC, size) == size;
}

int16_t mark_deleted(struct DRAM* block) {
  if (block->USER_REC->USER_BANNED != 0) return 1;
  block->USER_REC->USER_DELETED = 1;
  if (!write_user_record(block) || !sync_file(block->DAT_HANDLE)) return DRAM_IO_ERROR;
  block->IDX_REC->HASH_DEL_FLG = 1;
  if (!WRITE_SLOT_AT(block, block->IDXFPOS) || !sync_file(block->IDX_HANDLE)) return DRAM_IO_ERROR;
  return 0;
}

int16_t mark_live(struct DRAM* block) {
  if (block->IDX_REC->HASH_DEL_FLG != 0) {
    block->IDX_REC->HASH_DEL_FLG = 0;
    if (!WRITE_SLOT_AT(block, block->IDXFPOS) || !sync_file(block->IDX_HANDLE)) return DRAM_IO_ERROR;
  }
  if (block->USER_REC->USER_DELETED != 0) {
    block->USER_REC->USER_DELETED = 0;
    if (!write_user_record(block) || !sync_file(block->DAT_HANDLE)) return DRAM_IO_ERROR;
  }
  return 0;
}

// Delete and undelete refuse a closed block and other key types before
// they lock or hash anything.
bool names_records(const struct DRAM* block) { return block->DRAM_STATUS != 0 && block->DAT_KEYTYPE == KEY_USER; }

}  // namespace

bool MOV_TEST(struct DRAM* block, USER_RECORD* record) {
  futil::FARMEMMOVE(record, DAT_REC, sizeof(USER_RECORD));
  return NAME_MATCHES(record, block->STRING_KEY);
}

int16_t DRAM_DELETE(struct DRAM* block) {
  if (!names_records(block)) return -1;
  return under_operation_locks(block, [](struct DRAM* b) {
    int16_t found = find_named(b);
    return found == 0 ? mark_deleted(b) : found;
  });
}

int16_t DRAM_UNDELETE(struct DRAM* block) {
  if (!names_records(block)) return -1;
  return under_operation_locks(block, [](struct DRAM* b) {
    int16_t found = find_named(b);
    return found == 0 ? mark_live(b) : found;
  });
}

}  // namespace dram
