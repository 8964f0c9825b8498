// Mending a database pair: what interrupted operations leave behind
// (repair_database, behind `dram check --repair`), and a new index for a lost
// or damaged one (recover_index, behind `dram recover`). Both work on the
// files as the checker reads them (check.h) and write through the engine's
// record I/O, records first and synced, then slots. Their reports' checks
// name the faults; they do not measure what a rebuild would change.
#pragma once

#include <string>
#include <vector>

#include "dram/check.h"
#include "dram/dram.h"

namespace dram {

struct REPAIR_REPORT {
  CHECK_REPORT before;            // what the check found
  std::vector<std::string> done;  // one line per mend
  CHECK_REPORT after;             // the check once mended (when anything was)
};

// Mends the leftovers of interrupted operations in the database the closed
// block names (as for an open, RECORD_LOCKING honoured). Opens the pair,
// takes the locks of an add (data-file token, index header), reads and
// checks both files and, when every fault found is a leftover, mends them:
//  - a piece of a record at the end of the data file that no slot reaches
//    (one that a slot reaches is damage) is cut off, its bytes kept first
//    in the side file (keep.h);
//  - a taken-over slot is marked re-used (its record is an orphan);
//  - a slot's delete flag is set from its record's delete byte;
//  - an orphan record is marked deleted (its stored hash code set from its
//    name) and given a deleted slot at the end of its probe sequence, so
//    that `dram undelete` can bring it back; no record is ever dropped;
//  - the record count is set to the whole records, which slots now reach.
// The block is closed again. Returns 0 when there was nothing to mend or
// all was mended (report->after then clean); 1 when the pair does not open
// or cannot be read (`dram recover`); 2 when damage was found (nothing
// changed); -1 when no slot was free for an orphan (nothing changed);
// DRAM_BUSY; DRAM_IO_ERROR when a write failed (what was written is
// leftovers at worst).
int16_t repair_database(struct DRAM* block, REPAIR_REPORT* report);

struct RECOVER_REPORT {
  std::vector<std::string> found, done;  // one line each
  CHECK_REPORT after;                    // the check of the pair as left
  // When the index or the backup is there but did not open or read: its
  // extension (".IDX" or ".BAK") and why ("cannot be read: I/O error").
  std::string unreadable, unreadable_why;
};

// Makes a whole index for the database the closed block names, when its
// index is missing (the name not there) or damaged: from the backup
// <base>.BAK when the checker finds nothing in it against the data file,
// else from the data file alone (every whole record gets a slot at the
// first free place of its key's sequence, flagged as its delete byte says;
// the table the smallest size that holds them below three quarters, and no
// smaller than the old; a piece of a record at the end of the data file
// gets none, and is named and kept in the side file, keep.h, as well as
// where it is). The new index is written in the work file, synced and
// renamed over the index. An index that is whole, or holds only leftovers,
// is left alone. An index or a backup that is there but does not open or
// read whole is not a lost one (the backup may be the one that matches,
// and from the data file alone an interrupted add's record cannot be told
// from an acknowledged one): nothing is done, and the report names it
// (unreadable). Takes the data-file token in one attempt: another process
// at work gives DRAM_BUSY at once, nothing done. Returns 0 (done, or
// nothing to do); 1 when the data file cannot be opened or read, the names
// or record size are unusable, the block is open, or the records are more
// than a table holds; DRAM_BUSY; DRAM_INDEX_IN_USE when the rename was
// refused while another process held the index open (SWAP_IN_INDEX);
// DRAM_IO_ERROR when the index or the backup could not be read, or the
// work file or the rename failed (the index, if any, then as it was).
int16_t recover_index(struct DRAM* block, RECOVER_REPORT* report);

}  // namespace dram
