// The side file <base>.SAV beside a pair: the bytes of records that a mend
// (check --repair, recover) takes out of the data file or cannot place in
// an index, kept so that a sysop can restore them. Nothing else writes it.
//
// One JSON object per line, appended, never rewritten:
//   {"file":"USER.CTL","record":400,"offset":70400,"length":126,
//    "record_size":176,"key":"CAROL GRANT","time":"2026-12-25 16:40:02",
//    "by":"check --repair","why":"...","hex":"0043415...."}
// "key" is the name as the dram tool takes it (\\ and \xNN), or
// "caller N" for an area record, "" when the bytes do not hold it; "hex" is
// every byte kept, two hexadecimal digits each, in file order from "offset".
#pragma once

#include <cstdint>
#include <string>

#include "dram/dram.h"

namespace dram {

struct KEPT_BYTES {
  uint32_t record = 0;     // the record's number in the data file
  const BYTE* bytes = nullptr;
  uint32_t length = 0;     // bytes, from the record's start
  const char* by = "";     // the mend: "check --repair", "recover"
  std::string why;         // what the mend did with them
};

// The side file's name as messages give it: DRAM_FNAME + ".SAV".
std::string side_file_shown(const struct DRAM* block);

// Appends the line of kept to <open_base>.SAV (the block's files named),
// creating it when missing; the line and, for a new file, its directory
// entry reach the disk before it returns true. False when any of that
// failed: the mend must then change nothing.
bool keep_bytes(const struct DRAM* block, const KEPT_BYTES& kept);

}  // namespace dram
