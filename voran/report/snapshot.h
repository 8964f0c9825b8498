// A database pair read whole, once, for the preview report: both files
// opened read-only and read under the engine's read locks, so that no
// locking writer changes them half way; then searched in memory the way the
// engine's keyed read searches the files.
//
// The search follows the index exactly as the keyed read does (the same
// hash, the same probe sequence, stopped only by an empty slot or the end of
// the sequence; a slot whose hash code matches leads to its record, which
// matches by the key; the found record's delete flag is the answer; a record
// cut short by the end of the data file is a read error). So a
// prediction drawn from it is what VORAN's keyed read of the same files
// would find, also where a damaged index leads elsewhere than the data file
// says.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dram/check.h"
#include "dram/dram.h"

namespace voran_report {

struct Snapshot {
  enum Status {
    READ,         // both files read
    UNUSABLE,     // the engine's open would fail: a name, a missing file, a malformed index
    BUSY,         // the engine's lock was not had: held elsewhere through all its
                  // retries (lock_error ERR_LOCKED), or refused by the system
    READ_FAILED,  // a file could not be read to its end
  };

  std::string data_name;  // the two files' DOS names, as the engine builds them
  std::string index_name;
  int16_t record_size = 0;
  int lock_error = 0;  // BUSY: the system's error number of the refused lock
  // The index's bytes (slot 0 the header, 1..N the table) and the data
  // file's (at most record 65,535), with the files' true lengths, as the
  // checker takes them.
  dram::PAIR_BYTES files;
  dram::INTEGER table_size = 0;          // N

  uint32_t records = 0;                  // whole records in the data file's bytes, the placeholder among them

  // Slot s of the index (0 the header), s at most table_size.
  dram::IDX_RECORD slot(uint32_t s) const {
    dram::IDX_RECORD r;
    std::memcpy(&r, files.idx.data() + static_cast<size_t>(s) * sizeof r, sizeof r);
    return r;
  }
  // The bytes of the data file read.
  size_t data_size() const { return files.ctl.size(); }
  // The data file's records that are there whole: 0 (the placeholder) to
  // record_count() - 1.
  uint32_t record_count() const { return records; }
  // Record n, nullptr unless the data file holds it whole.
  const unsigned char* record(uint32_t n) const {
    if (n >= records) return nullptr;
    return files.ctl.data() + static_cast<size_t>(n) * static_cast<size_t>(record_size);
  }
};

// Reads directory\base.CTL and .IDX (a DOS directory as the engine takes it
// in DRAM_PATH, and the base name) with records of record_size bytes.
Snapshot::Status take_snapshot(const char* directory, const char* base, int16_t record_size, Snapshot* snap);

// The engine's checker (dram/check.h) over a snapshot that was READ, of
// key type keytype: the faults `dram check` would name in the pair as read.
void check_snapshot(const Snapshot& snap, int16_t keytype, dram::CHECK_REPORT* report);

// The probe sequence of a hash code in a table of table_size slots: where
// the engine's START_HASH starts it, and its step.
struct Sequence {
  uint16_t home = 0;  // below the largest table size, 32,117
  uint16_t step = 1;  // 1 to 255
};
Sequence sequence_of(dram::INTEGER code, dram::INTEGER table_size);

// The keyed read of an area (key type 1): hash code code (its sequence in
// the snapshot's table given), caller number number. 0 live, else the found
// record's delete flag, -1 not found, DRAM_IO_ERROR for a record the keyed
// read could not read.
int16_t find_number(const Snapshot& snap, dram::INTEGER code, const Sequence& sequence, dram::LONGINTEGER number);

// The keyed read of USER.CTL by name (key type 0): code the name's hash,
// upper the name upper-cased as the engine compares it. The status as
// above; *found the record number when found.
int16_t find_name(const Snapshot& snap, dram::INTEGER code, const char* upper, uint32_t* found);

// The engine's hash code of a name, and the name as its keyed read compares
// it (upper-cased, at most 79 characters).
dram::INTEGER name_hash(const std::string& name, std::string* upper);

}  // namespace voran_report
