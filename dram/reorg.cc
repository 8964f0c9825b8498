// The rebuild (code 5) and the enlargement of an index: a fresh index written
// into the work file from the old index's slots alone, then swapped in.
//
// Every slot carried over is a byte-for-byte copy of an old slot in use and
// not re-used, put at the first empty position of its hash code's sequence
// in the new table; the old header, with the record count, is copied as it
// is. No table is held in memory: old slots are read one by one, and each
// probe of the new table is a read of the work file.
//
// On disk the old index stays the index until the work file, synced, is
// renamed over it in one step; a failure before then leaves it in place and
// in use, and removes the work file. The name .IDX never goes missing: the
// backup is a second name (or a copy) of the old index made before the
// rename, not the old index renamed away.

#include "dram/reorg.h"

#include "dos/dos.h"
#include "dram/crc.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "dram/open.h"
#include "dram/ops.h"
#include "dram/probe.h"
#include "futil/futil.h"

namespace dram {

namespace {

constexpr LONGINTEGER SLOT = sizeof(IDX_RECORD);
constexpr int16_t FILL_SLOTS = 128;  // empty slots per write while the work file is laid out

bool get_slot(int16_t handle, LONGINTEGER position, IDX_RECORD* slot) {
  return SEEKFILE(handle, position, 0) == 0 && READFILE(handle, slot, SLOT) == static_cast<int16_t>(SLOT);
}

bool put_slot(int16_t handle, LONGINTEGER position, const IDX_RECORD* slot) {
  return SEEKFILE(handle, position, 0) == 0 && WRITEFILE(handle, slot, SLOT) == static_cast<int16_t>(SLOT);
}

// The header and n empty slots.
bool lay_out_empty_table(int16_t work, INTEGER n) {
  static const IDX_RECORD empty[FILL_SLOTS] = {};
  for (LONGINTEGER left = n + 1u; left > 0;) {
    int16_t slots = static_cast<int16_t>(left < FILL_SLOTS ? left : FILL_SLOTS);
    int16_t bytes = static_cast<int16_t>(slots * SLOT);
    if (WRITEFILE(work, empty, bytes) != bytes) return false;
    left -= static_cast<LONGINTEGER>(slots);
  }
  return true;
}

// The byte position of the first empty slot on the sequence of HASH_CRC in
// the new table (HASH_MAX its size). False when a read failed or the whole
// sequence is taken, which a table of a PRIME size with room cannot be.
bool first_empty_slot(int16_t work, LONGINTEGER* position) {
  START_HASH();
  IDX_RECORD slot;
  while (true) {
    *position = (static_cast<LONGINTEGER>(HASH_VALUE) + 1) * SLOT;
    if (!get_slot(work, *position, &slot)) return false;
    if (slot.HASH_PTR == 0) return true;
    if (NEXT_HASH() == 0) return false;
  }
}

// Copies the old header and the old slots 1..old_n worth keeping into the
// laid-out work file of new_n slots. IDX_REC ends with the last slot read.
bool copy_slots(struct DRAM* block, int16_t work, INTEGER old_n, INTEGER new_n) {
  if (!READ_SLOT_AT(block, 0) || !put_slot(work, 0, block->IDX_REC)) return false;
  HASH_MAX = new_n;
  for (LONGINTEGER k = 1; k <= old_n; ++k) {
    if (!READ_SLOT_AT(block, k * SLOT)) return false;
    if (block->IDX_REC->HASH_PTR == 0 || block->IDX_REC->HASH_RE_USED != 0) continue;
    HASH_CRC = block->IDX_REC->HASH_CODE;
    LONGINTEGER position;
    if (!first_empty_slot(work, &position) || !put_slot(work, position, block->IDX_REC)) return false;
  }
  return true;
}

// Writes the new index into the work file. False, with no work file left,
// when it could not be created or a transfer or its closing failed.
bool write_new_index(struct DRAM* block, const char* work_name, INTEGER old_n, INTEGER new_n) {
  int16_t work = CREATEFILE(work_name);
  if (work <= 0) return false;
  bool written = lay_out_empty_table(work, new_n) && copy_slots(block, work, old_n, new_n) && sync_file(work);
  if (CLOSEFILE(work, work_name) != 0) written = false;
  if (!written) dos::remove(work_name);
  return written;
}

// Copies the file from into a new file to, synced. False (and no to left)
// when any step failed.
bool copy_file(const char* from, const char* to) {
  dos::Handle in = dos::open(from, O_MODE(dos::OPEN_READ));
  if (in <= 0) return false;
  dos::Handle out = dos::open(to, dos::OPEN_READWRITE | dos::OPEN_CREATE | dos::OPEN_EXCL);
  bool copied = out > 0;
  BYTE buffer[TRANSFER_PIECE];
  for (int16_t got = 1; copied && got > 0;) {
    got = READFILE(in, buffer, sizeof buffer);
    copied = got >= 0 && WRITEFILE(out, buffer, got) == got;
  }
  copied = copied && sync_file(out);
  if (out > 0 && dos::close(out) != 0) copied = false;
  dos::close(in);
  if (!copied && out > 0) dos::remove(to);
  return copied;
}

// Gives the old index its backup name as a second link, or as a copy where
// the file system has no links. The index keeps its own name throughout.
bool keep_backup(const char* index, const char* backup) {
  if (dos::link(index, backup) == 0) return true;
  if (dos::last_error() == dos::ERR_EXIST) return false;
  return copy_file(index, backup);
}

// Puts fresh in IDX_HANDLE in place of the old handle, which is closed. An
// index lock recorded on the old handle is released first and taken again
// on the new one, so that the record always describes a lock really held
// (the add's exclusion rests on its data-file lock, which stays throughout).
void switch_index_handle(struct DRAM* block, dos::Handle fresh) {
  bool relock = block->IDX_LOCK_ACTIVE != 0;
  LONGINTEGER offset = block->IDX_LOCK_OFFSET;
  LONGINTEGER length = block->IDX_LOCK_LGTH;
  UNLOCK_IDX(block);
  dos::close(block->IDX_HANDLE);
  block->IDX_HANDLE = fresh;
  if (relock) LOCK_IDX(block, offset, length);
}

// Builds a new index of new_n slots from the old one of old_n, swaps it in
// and takes it into IDX_HANDLE. Under the data-file lock. IDXFPOS is kept.
bool replace_index(struct DRAM* block, INTEGER old_n, INTEGER new_n) {
  INDEX_NAMES names;
  if (!FORM_INDEX_NAMES(block, &names)) return false;
  LONGINTEGER idxfpos = block->IDXFPOS;
  bool swapped = write_new_index(block, names.work, old_n, new_n) && BACKUP_IDX(names);
  block->IDXFPOS = idxfpos;
  if (!swapped) return false;
  // Should the new index not open now, the handle goes on with the old one,
  // renamed, and the next operation follows the name (FOLLOW_SWAPPED_INDEX).
  dos::Handle fresh = dos::open(names.index, O_MODE(dos::OPEN_READWRITE));
  if (fresh > 0) switch_index_handle(block, fresh);
  return true;
}

}  // namespace

bool FORM_INDEX_NAMES(struct DRAM* block, INDEX_NAMES* names) {
  const char* base = block->open_base;
  if (futil::FARSTRLEN(base) + 4 > static_cast<int>(sizeof names->index) - 1) return false;
  const struct { char* name; const char* extension; } parts[] = {
      {names->index, ".IDX"}, {names->work, ".NDX"}, {names->backup, ".BAK"}};
  for (const auto& part : parts) {
    futil::FARSTRCPY(part.name, base);
    futil::FARSTRCAT(part.name, part.extension);
  }
  return true;
}

int16_t RE_ORG(struct DRAM* block) {
  if (block->DRAM_STATUS == 0) return 0;
  HELD_LOCKS held;
  if (LOCK_OPERATION(block, false, &held) != 0) return DRAM_BUSY;
  int16_t result = -1;
  if (TAKE_TABLE_SIZE(block)) result = replace_index(block, HASH_MAX, HASH_MAX) ? 0 : DRAM_IO_ERROR;
  UNLOCK_OPERATION(block, held);
  return result;
}

void IDX_EXPAND(struct DRAM* block) {
  HELD_LOCKS held;
  if (LOCK_OPERATION(block, false, &held) != 0) return;
  if (TAKE_TABLE_SIZE(block)) {
    INTEGER old_n = HASH_MAX;
    for (INTEGER n : PRIME) {
      if (n > old_n) {
        replace_index(block, old_n, n);
        break;
      }
    }
  }
  UNLOCK_OPERATION(block, held);
}

bool BACKUP_IDX(const INDEX_NAMES& names) {
  if (FEXIST(names.backup) && dos::remove(names.backup) != 0) return false;
  if (!keep_backup(names.index, names.backup)) return false;
  if (dos::replace(names.work, names.index) != 0) return false;
  // Without this the rename may be undone by a power cut, leaving the old
  // index (still whole) in use: not harmful, but the sync is cheap.
  dos::sync_dir(names.index);
  return true;
}

int16_t FEXIST(const char* name) { return dos::file_exists(name) ? 1 : 0; }

void FOLLOW_SWAPPED_INDEX(struct DRAM* block) {
  INDEX_NAMES names;
  if (block->DRAM_STATUS == 0 || block->IDX_LOCK_ACTIVE != 0 || !FORM_INDEX_NAMES(block, &names)) return;
  int32_t length = dos::named_length(block->IDX_HANDLE, names.index);
  if (length >= 0) {
    KNOWN_IDX_LENGTH = KNOWN_INDEX_LENGTH{block->IDX_HANDLE, length};
    return;
  }
  dos::Handle fresh = dos::open(names.index, O_MODE(dos::OPEN_READWRITE));
  if (fresh > 0) switch_index_handle(block, fresh);
}

}  // namespace dram
