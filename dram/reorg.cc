// The rebuild (code 5) and the enlargement of an index: a fresh index written
// into the work file from the old index's slots alone, then swapped in.
//
// Every slot carried over is a byte-for-byte copy of an old slot in use and
// not re-used, put, in the old index's order, at the first empty position of
// its hash code's sequence in the new table, and then the slots of each hash
// code are put back in the order the old sequence met them, so that a read
// finds what it found before (keep_search_order); the old header, with the
// record count, is copied as it is. The old index is read whole and the new table
// built in memory (at most 32,118 slots, 193 KB, each), then written in one
// transfer.
//
// On disk the old index stays the index until the work file, synced, is
// renamed over it in one step; a failure before then leaves it in place and
// in use, and removes the work file. The name .IDX never goes missing: the
// backup is a second name (or a copy) of the old index made before the
// rename, not the old index renamed away, and it takes the name .BAK by a
// rename too, never by deleting the backup before it (reorg.h).

#include "dram/reorg.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

// A kept slot: its hash code, and its old and new table positions.
struct MOVED {
  uint16_t code;
  uint32_t from, to;
};

// Slots of one hash code keep among themselves the order in which a search
// met them in the old table. A search stops at the first slot whose record
// holds its key, so a live record and a deleted one of the same key (or two
// deleted ones, of which an undelete takes the first) must not change
// places; placed in file order alone they would wherever the old sequence
// wrapped past the table's end. The positions each code took in the new
// table stay as they are; only which of its slots sits where may change.
void keep_search_order(const IDX_RECORD* old, INTEGER old_n, IDX_RECORD* table, INTEGER new_n,
                       const std::vector<MOVED>& moved) {
  // Slots of each code: 0, 1, or 2 for two or more; all 0 again on return,
  // so that a rebuild pays for its own slots only.
  static uint8_t seen[65536];
  for (const MOVED& m : moved) seen[m.code] = static_cast<uint8_t>(seen[m.code] < 2 ? seen[m.code] + 1 : 2);
  std::vector<MOVED> shared;
  for (const MOVED& m : moved) {
    if (seen[m.code] == 2) shared.push_back(m);
  }
  for (const MOVED& m : moved) seen[m.code] = 0;
  std::stable_sort(shared.begin(), shared.end(), [](const MOVED& a, const MOVED& b) { return a.code < b.code; });
  std::vector<std::pair<uint32_t, uint32_t>> from, to;  // (rank, position)
  for (size_t first = 0, end = 0; first < shared.size(); first = end) {
    const uint16_t code = shared[first].code;
    const SEQUENCE_ORDER was(code, old_n), now(code, new_n);
    from.clear();
    to.clear();
    for (end = first; end < shared.size() && shared[end].code == code; ++end) {
      from.emplace_back(was.rank(shared[end].from), shared[end].from);
      to.emplace_back(now.rank(shared[end].to), shared[end].to);
    }
    std::sort(from.begin(), from.end());
    std::sort(to.begin(), to.end());
    for (size_t i = 0; i < from.size(); ++i) table[to[i].second + 1] = old[from[i].second + 1];
  }
}

// Places the old header and the old slots 1..old_n worth keeping into table,
// new_n empty slots behind a header, each at the first empty position of its
// sequence in file order, then puts the slots of each hash code back in
// their search order (keep_search_order). IDX_REC ends with the last old
// slot.
bool place_slots(struct DRAM* block, const IDX_RECORD* old, INTEGER old_n, IDX_RECORD* table, INTEGER new_n) {
  table[0] = old[0];
  HASH_MAX = new_n;
  std::vector<MOVED> moved;
  moved.reserve(old_n);
  for (LONGINTEGER k = 1; k <= old_n; ++k) {
    const IDX_RECORD& kept = old[k];
    if (kept.HASH_PTR == 0 || kept.HASH_RE_USED != 0) continue;
    HASH_CRC = kept.HASH_CODE;
    // A table of a PRIME size with room always has an empty position.
    if (!FIRST_EMPTY(table)) return false;
    table[HASH_VALUE + 1] = kept;
    moved.push_back(MOVED{kept.HASH_CODE, static_cast<uint32_t>(k - 1), HASH_VALUE});
  }
  keep_search_order(old, old_n, table, new_n, moved);
  *block->IDX_REC = old[old_n];
  return true;
}

// Reads the old index whole, builds the new table in memory and writes it
// into the work file in one transfer. False when a transfer fell short or
// memory ran out.
bool write_table(struct DRAM* block, int16_t work, INTEGER old_n, INTEGER new_n) {
  const int32_t old_bytes = static_cast<int32_t>((old_n + 1u) * SLOT);
  const int32_t new_bytes = static_cast<int32_t>((new_n + 1u) * SLOT);
  std::unique_ptr<IDX_RECORD[]> old(new (std::nothrow) IDX_RECORD[old_n + 1u]);
  std::unique_ptr<IDX_RECORD[]> table(new (std::nothrow) IDX_RECORD[new_n + 1u]());
  if (old == nullptr || table == nullptr) return false;
  block->IDXFPOS = old_n * SLOT;
  return READ_BLOCK(block->IDX_HANDLE, 0, old.get(), old_bytes) == old_bytes &&
         place_slots(block, old.get(), old_n, table.get(), new_n) &&
         WRITE_BLOCK(work, 0, table.get(), new_bytes) == new_bytes;
}

// Writes the new index into the work file. False, with no work file left,
// when it could not be created or a transfer or its closing failed.
bool write_new_index(struct DRAM* block, const char* work_name, INTEGER old_n, INTEGER new_n) {
  int16_t work = CREATEFILE(work_name);
  if (work <= 0) return false;
  bool written = write_table(block, work, old_n, new_n) && sync_file(work);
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

// The status of a rename of the swap that failed: DRAM_INDEX_IN_USE when
// the system refused it for a file held open (ERR_ACCES), else
// DRAM_IO_ERROR.
int16_t refused_rename() { return dos::last_error() == dos::ERR_ACCES ? DRAM_INDEX_IN_USE : DRAM_IO_ERROR; }

// A spare that an interrupted swap left goes over the backup. Should it
// stay (it and the backup are one file, and the rename did nothing), that
// second name of the backup is removed: the one name deleted, in that rare
// case only, and never the index's. 0, or the status of the failure.
int16_t put_spare_away(const INDEX_NAMES& names) {
  if (!FEXIST(names.spare)) return 0;
  if (dos::replace(names.spare, names.backup) != 0) return refused_rename();
  if (FEXIST(names.spare) && dos::remove(names.spare) != 0) return DRAM_IO_ERROR;
  return 0;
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
// 0, or the status of BACKUP_IDX (DRAM_IO_ERROR when the work file failed).
//
// The block's own index handle is closed for the swap: a system that
// refuses to rename over a file held open (an SMB server, Windows) counts
// the renaming process's own handles too. No locking operation can open
// the index meanwhile, since this one holds the data-file lock. Then the
// index now named, new or old, is opened again; should it not open, the
// handle stays closed and the next operation opens the name
// (FOLLOW_SWAPPED_INDEX).
int16_t replace_index(struct DRAM* block, INTEGER old_n, INTEGER new_n) {
  INDEX_NAMES names;
  if (!FORM_INDEX_NAMES(block, &names)) return DRAM_IO_ERROR;
  LONGINTEGER idxfpos = block->IDXFPOS;
  if (!write_new_index(block, names.work, old_n, new_n)) return DRAM_IO_ERROR;
  block->IDXFPOS = idxfpos;
  if (int16_t moved = put_spare_away(names); moved != 0) return moved;
  // A backup that is the index already (a swap refused before) is kept: a
  // second name of one file renamed over another does nothing.
  bool backup_is_index = dos::same_file(block->IDX_HANDLE, names.backup);
  bool relock = block->IDX_LOCK_ACTIVE != 0;
  LONGINTEGER offset = block->IDX_LOCK_OFFSET;
  LONGINTEGER length = block->IDX_LOCK_LGTH;
  UNLOCK_IDX(block);
  dos::close(block->IDX_HANDLE);
  block->IDX_HANDLE = -1;
  int16_t swapped = BACKUP_IDX(names, backup_is_index);
  block->IDX_HANDLE = dos::open(names.index, O_MODE(dos::OPEN_READWRITE));
  if (block->IDX_HANDLE > 0 && relock) LOCK_IDX(block, offset, length);
  return swapped;
}

}  // namespace

bool FORM_INDEX_NAMES(struct DRAM* block, INDEX_NAMES* names) {
  const char* base = block->open_base;
  if (futil::FARSTRLEN(base) + 4 > static_cast<int>(sizeof names->index) - 1) return false;
  const struct { char* name; const char* extension; } parts[] = {
      {names->index, ".IDX"}, {names->work, ".NDX"}, {names->backup, ".BAK"}, {names->spare, ".BKW"}};
  for (const auto& part : parts) {
    futil::FARSTRCPY(part.name, base);
    futil::FARSTRCAT(part.name, part.extension);
  }
  return true;
}

int16_t RE_ORG(struct DRAM* block) {
  if (block->DRAM_STATUS == 0) return 0;
  HELD_LOCKS held;
  if (int16_t refused = LOCK_OPERATION(block, false, &held); refused != 0) return refused;
  int16_t result = -1;
  if (TAKE_TABLE_SIZE(block)) result = replace_index(block, HASH_MAX, HASH_MAX);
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

int16_t BACKUP_IDX(const INDEX_NAMES& names, bool backup_is_index) {
  if (!backup_is_index) {
    if (!keep_backup(names.index, names.spare)) return DRAM_IO_ERROR;
    if (dos::replace(names.spare, names.backup) != 0) return refused_rename();
  }
  return SWAP_IN_INDEX(names);
}

int16_t SWAP_IN_INDEX(const INDEX_NAMES& names) {
  for (int tries = 1;; ++tries) {
    if (dos::replace(names.work, names.index) == 0) break;
    if (dos::last_error() != dos::ERR_ACCES) return DRAM_IO_ERROR;
    if (tries >= SWAP_TRIES) return DRAM_INDEX_IN_USE;
    dos::delay_ms(SWAP_PAUSE_MS);
  }
  // Without this a power cut may undo the rename, and with it what later
  // adds wrote to the new index alone: a failed sync is reported.
  return dos::sync_dir(names.index) == 0 ? 0 : DRAM_IO_ERROR;
}

int16_t FEXIST(const char* name) { return dos::file_exists(name) ? 1 : 0; }

bool FOLLOW_SWAPPED_INDEX(struct DRAM* block) {
  const FreshOpen opened = fresh_open;
  fresh_open = FreshOpen{};
  if (block->DRAM_STATUS == 0 || block->IDX_LOCK_ACTIVE != 0) return true;
  if (block->RECORD_LOCKING == 0 && opened.block == block && opened.handle == block->IDX_HANDLE) return true;
  INDEX_NAMES names;
  if (!FORM_INDEX_NAMES(block, &names)) return true;
  int32_t length = dos::named_length(block->IDX_HANDLE, names.index);
  if (length >= 0) {
    KNOWN_IDX_LENGTH = KNOWN_INDEX_LENGTH{block->IDX_HANDLE, length};
    return true;
  }
  dos::Handle fresh = dos::open(names.index, O_MODE(dos::OPEN_READWRITE));
  if (fresh <= 0) return false;
  // The length is learnt here too: an index whose length cannot be had
  // must fail the operation as an I/O error, not pass for a malformed one
  // (a read would answer "not found").
  length = dos::named_length(fresh, names.index);
  if (length < 0) {
    dos::close(fresh);
    return false;
  }
  switch_index_handle(block, fresh);
  KNOWN_IDX_LENGTH = KNOWN_INDEX_LENGTH{fresh, length};
  return true;
}

}  // namespace dram
