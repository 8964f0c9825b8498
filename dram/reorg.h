// Writing a fresh index file from the old one and swapping it in: the
// enlargement behind an add, the swap itself, and how a block follows an
// index that another process swapped. The rebuild, code 5, is in ops.h.
//
// A new index is built in the work file <base>.NDX, where <base> is the
// database's path without extension, and synced; the swap then makes
// <base>.BKW a second name of <base>.IDX (a copy where the file system has
// no links), renames it over <base>.BAK, and renames <base>.NDX over
// <base>.IDX in one step, so that at every instant <base>.IDX is a whole
// index. The old backup is not deleted first: on an SMB server a file
// deleted while handles hold it open goes, at the last close, by the name
// that handle opened it by, and a handle of the old backup may have opened
// it as <base>.IDX, since taken by the new index. (Only a spare that an
// interrupted swap left as a second name of the backup itself is deleted.)
// The data file is never changed.
#pragma once

#include "dram/dram.h"

namespace dram {

// The names of the index, the work file, the backup, and the backup while
// it is made, of a database.
struct INDEX_NAMES {
  char index[80];
  char work[80];
  char backup[80];
  char spare[80];  // the backup's name while it is made
};
// Forms them from the block's open_base, set when its files were named
// (BUILD_FILENAMES). False when the names do not fit.
bool FORM_INDEX_NAMES(struct DRAM* block, INDEX_NAMES* names);

// Enlarges the index to the next table size of PRIME: a new index holding the
// old header and every slot in use and not re-used, swapped in for the old.
// Called by the add, under its locks, which it keeps. Nothing changes for an
// index of the largest size or a malformed one; when the work file or the
// swap fails (another process holding the index open, say), the old index
// stays in place and in use, and a later add, finding the count still past
// the mark, enlarges it then.
void IDX_EXPAND(struct DRAM* block);

// Swaps the work file in as the index, keeping the old index as the backup
// (as it is when backup_is_index: a swap refused before left it so); the
// block's handles are not touched. 0 when the work file is now the index;
// else the old index is still the index: DRAM_INDEX_IN_USE when a rename
// was refused for a file held open (SWAP_IN_INDEX), DRAM_IO_ERROR for any
// other failure (or a rename whose directory could not be synced, as
// SWAP_IN_INDEX says).
int16_t BACKUP_IDX(const INDEX_NAMES& names, bool backup_is_index);

// Renames the work file over the index in one step. Some systems refuse to
// replace a file that another process holds open (an SMB server, Windows:
// ERR_ACCES); the rename is then asked for again every SWAP_PAUSE_MS, up to
// SWAP_TRIES times in all, and when it is still refused the old index stays
// the index and the work file stays beside it. Every swap of the engine
// and the tools goes through here. 0, DRAM_INDEX_IN_USE, or DRAM_IO_ERROR
// (another failure; also when the directory could not be synced after the
// rename: the work file is then the index, but a power cut may undo that).
inline constexpr uint32_t SWAP_PAUSE_MS = 100;
inline constexpr int SWAP_TRIES = 10;
int16_t SWAP_IN_INDEX(const INDEX_NAMES& names);

// 1 when an ordinary file (not a directory) has this name, else 0.
int16_t FEXIST(const char* name);

// Makes the block's IDX_HANDLE refer to the file now named <open_base>.IDX,
// reopening it when another process has swapped a new index in since the
// handle was opened; the handle, found to be that file or opened afresh,
// has its length kept in KNOWN_IDX_LENGTH. Nothing is done for a closed block or while an index
// lock is recorded. False when the handle is not the named file and the name
// cannot be opened, or opens to a file still not the one named (a network
// client slow to learn of the swap), or its length cannot be had: an
// operation must not go on with a file that is no longer the index, as what
// it wrote there would be lost, nor take an index it cannot measure for a
// malformed one.
// Called by LOCK_OPERATION once the data-file lock is held, so a locking
// swap cannot be halfway through. The first operation of a block that takes
// no locks, right after its open, takes the open's look instead (fresh_open).
bool FOLLOW_SWAPPED_INDEX(struct DRAM* block);

}  // namespace dram
