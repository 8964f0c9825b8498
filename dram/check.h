// The consistency checker of a database pair, shared by the dram tool and
// the tests: it reads both files whole and names every fault it finds, and
// measures the index on the way (load, probe lengths, what a rebuild would
// change).
//
// It opens the files itself rather than through code 1, since it must
// diagnose an index that the open refuses. The key hash and the probe
// sequence are computed here, not by crc.cc, so that a fault there shows up
// as a fault of every database the engine writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dram/dram.h"

namespace dram {

// The kinds of fault, each with a short name for reports (FAULT_NAME).
enum class FAULT : uint8_t {
  INDEX_LENGTH,      // "index-length": shorter than two slots, or not whole slots
  TABLE_SIZE,        // "table-size": N is not one of PRIME
  DATA_LENGTH,       // "data-length": no placeholder, or not whole records
  PLACEHOLDER,       // "placeholder": record 0 is not all zero bytes
  HEADER_SLOT,       // "header-slot": slot 0's flags or record number not 0
  RECORD_COUNT,      // "record-count": header count != data records in the file
  SLOT_PAST_DATA,    // "slot-past-data": a slot points past the data file
  SHARED_RECORD,     // "shared-record": two slots in use point to one record
  ORPHAN_RECORD,     // "orphan-record": no slot in use points to a record
  SLOT_FLAGS,        // "slot-flags": HASH_DEL_FLG differs from the record's flag,
                     //   or a re-used slot is not marked deleted
  SLOT_HASH_KEY,     // "slot-hash-key": HASH_CODE is not the hash of the record's
                     //   name (key type 0; a USER_MSG record does not hold the name)
  SLOT_HASH_STORED,  // "slot-hash-stored": HASH_CODE differs from the record's
                     //   stored hash code
  UNREACHABLE,       // "unreachable": a read of the record's key does not come
                     //   to its slot (an empty slot or another record first)
  DUPLICATE,         // "duplicate": two live records with the same key
  TAKEN_OVER,        // "taken-over": a deleted slot whose record now holds another
                     //   key (an add wrote the record and not yet the slot)
};
const char* FAULT_NAME(FAULT kind);

// What left a fault: damage, or an operation interrupted between two of its
// writes (killed, or a write that failed), which `check --repair` mends.
// Each write order leaves its own kinds:
//  - add: a piece of a record at the end of the data file; a record count
//    behind the data file; an orphan record (written, its slot not); a
//    taken-over slot; a slot marked deleted before a live record of its key
//    (a deleted record taken over, its slot not yet rewritten);
//  - delete or undelete: a slot marked live before a deleted record.
enum class CAUSE : uint8_t { DAMAGE, ADD, DELETE_OR_UNDELETE };
// "damage", "an interrupted add", "an interrupted delete or undelete".
const char* CAUSE_TEXT(CAUSE cause);

struct CHECK_FAULT {
  FAULT kind;
  std::string text;  // one line, naming the slots and records concerned
  CAUSE cause = CAUSE::DAMAGE;
  bool leftover() const { return cause != CAUSE::DAMAGE; }
};

// What the index holds. Slots count the hash table only (not the header).
// A probe length is the number of slots that a read of a record's key visits
// up to and including the record's own slot (1: at its home position).
struct CHECK_STATS {
  uint32_t index_bytes = 0;
  uint32_t data_bytes = 0;
  uint32_t table_size = 0;    // N, (index length / 6) - 1
  uint32_t records = 0;       // data records in the data file
  uint32_t record_count = 0;  // the header slot's count
  uint32_t empty = 0;         // slots with HASH_PTR 0
  uint32_t live = 0;          // in use, not re-used, HASH_DEL_FLG 0
  uint32_t deleted = 0;       // in use, not re-used, HASH_DEL_FLG non-zero
  uint32_t re_used = 0;       // HASH_RE_USED non-zero
  // probe_lengths[k]: records reached after k slots (index 0 unused); only
  // records whose read reaches them are counted.
  std::vector<uint32_t> probe_lengths;
  double probe_mean = 0;
  uint32_t probe_max = 0;
  // The same after a rebuild: the slots in use, not re-used, placed afresh
  // in file order into a table of the same size.
  double rebuilt_probe_mean = 0;
  uint32_t rebuilt_probe_max = 0;
};

struct CHECK_REPORT {
  std::vector<CHECK_FAULT> faults;
  CHECK_STATS stats;
  size_t damage() const;     // faults that are damage
  size_t leftovers() const;  // faults left by interrupted operations
};

// A database pair as read: at most the first bytes the checker looks at of
// each file (see check_files), and each file's true length.
struct PAIR_BYTES {
  std::vector<BYTE> idx, ctl;
  uint32_t idx_length = 0, ctl_length = 0;
};

// Reads an open file whole into bytes, or its first max bytes when it is
// longer; length gets its true length. False unless every byte asked for
// came.
bool read_whole(int16_t handle, uint32_t max, std::vector<BYTE>* bytes, uint32_t* length);
// The most of each file that record numbers and table sizes can reach.
uint32_t max_index_bytes();
uint32_t max_data_bytes(int16_t recsize);

// Checks a pair already read, of records of recsize bytes and the key type
// keytype (recsize 1..256 and, for key types 0 and 1, at least their record
// type's size); fills report. Any bytes at all are accepted. Without
// measure, the faults alone are wanted: the rebuild is not measured
// (stats' rebuilt_probe_mean and rebuilt_probe_max stay 0).
void check_files(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, CHECK_REPORT* report,
                 bool measure = true);

// The faults check_files lists, in its order and with its kinds and
// causes, nothing measured; only the faults of kind texted get their text
// (the others' stay empty). Recover names a damaged index's slots past the
// data file and only counts its other faults.
void list_faults(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, CHECK_REPORT* report, FAULT texted);

// Whether check_files would find no fault in the pair, or none but
// leftovers of interrupted operations when leftovers_allowed. The same
// rules, run only as far as the first fault that decides the answer, with
// no text formatted and nothing measured (the fuzz target asks this of
// every input).
bool pair_is_sound(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, bool leftovers_allowed);

// Reads the pair that block names whole, as DRAM_CHECK does (the same
// block, the same lock, the same answers), into files.
int16_t read_named_pair(struct DRAM* block, PAIR_BYTES* files);

// Checks the database that block names (DRAM_PATH, DRAM_FNAME, DAT_RECSIZE,
// DAT_KEYTYPE as for an open; RECORD_LOCKING). The block must be closed and
// stays closed. The files are opened for reading only; with RECORD_LOCKING
// set the data-file lock is held while they are read, which keeps every
// locking client out for that time (it does not exclude others).
// Returns 0 with the report filled (faults may be empty); 1 when a file did
// not open or could not be read whole, the block's names are unusable, or
// the block is open; DRAM_BUSY when the lock could not be had.
int16_t DRAM_CHECK(struct DRAM* block, CHECK_REPORT* report);

}  // namespace dram
