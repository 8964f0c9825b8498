// An independent reader of a USER database pair for the tests of the write
// side: the slots as raw bytes, and a consistency check of the pair that
// shares no routine with the engine (its hash and probe sequence are the
// fixture writer's).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/dram/fixture.h"

namespace index_check {

using dram_fixture::get16;
using dram_fixture::get8;

struct Slot {
  uint8_t del = 0, re_used = 0;
  uint16_t code = 0, ptr = 0;
  bool operator<(const Slot& o) const {
    return std::tie(del, re_used, code, ptr) < std::tie(o.del, o.re_used, o.code, o.ptr);
  }
  bool operator==(const Slot& o) const = default;
};

// Slot number k (0 the header, table position p in slot p + 1).
inline Slot slot(const std::string& idx, uint32_t k) {
  size_t at = dram_fixture::slot::SIZE * k;
  return {get8(idx, at), get8(idx, at + 1), get16(idx, at + 2), get16(idx, at + 4)};
}
inline uint32_t table_size(const std::string& idx) {
  return static_cast<uint32_t>(idx.size() / dram_fixture::slot::SIZE - 1);
}
inline uint16_t record_count(const std::string& idx) { return slot(idx, 0).code; }

// The slots of the table in use (a record number), in file order.
inline std::vector<Slot> slots_in_use(const std::string& idx) {
  std::vector<Slot> in_use;
  for (uint32_t k = 1; k <= table_size(idx); ++k) {
    if (slot(idx, k).ptr != 0) in_use.push_back(slot(idx, k));
  }
  return in_use;
}

inline std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}
// The name of a caller record, as the engine compares it (31 bytes at most).
inline std::string name_of(const std::string& record) {
  std::string field = record.substr(dram_fixture::user::NAME, dram_fixture::user::NAME_WIDTH);
  return field.substr(0, field.find('\0'));
}

// Live names of a USER pair, upper-cased, and how many owning slots lead to
// a whole live record of each.
inline std::map<std::string, int> live_names(const std::string& ctl, const std::string& idx) {
  const size_t recsize = dram_fixture::user::SIZE;
  std::map<std::string, int> live;
  for (uint32_t k = 1; k <= table_size(idx); ++k) {
    Slot s = slot(idx, k);
    if (s.ptr == 0 || s.re_used != 0 || (s.ptr + 1u) * recsize > ctl.size()) continue;
    std::string record = ctl.substr(s.ptr * recsize, recsize);
    if (record[0] == 0) ++live[upper(name_of(record))];
  }
  return live;
}

// What is wrong with a USER pair (176-byte records keyed by name), one line
// each; empty when it is consistent:
//  - the index is a header and a table of a PRIME size; the data file whole
//    records behind the placeholder; with exact_count, the header's record
//    count is the number of data records;
//  - a slot in use points into the data file; a slot that owns its record
//    (not re-used) carries the hash code of the record's name, also stored
//    in the record, and the record's delete flag; no two own one record;
//  - every owning slot lies on its code's sequence before any empty slot,
//    so that a read comes to it, and a live record's before any deleted
//    record of its name (through any slot), which a read would find first;
//  - no name has two live records.
inline std::vector<std::string> faults(const std::string& ctl, const std::string& idx, bool exact_count) {
  using dram_fixture::Database;
  const size_t recsize = dram_fixture::user::SIZE;
  std::vector<std::string> found;
  auto fault = [&found](const std::string& text) { found.push_back(text); };
  uint32_t n = table_size(idx);
  const std::set<uint32_t> primes = {503, 2017, 4127, 8123, 16127, 32117};
  if (idx.size() % 6 != 0 || primes.count(n) == 0) {
    fault("index length " + std::to_string(idx.size()));
    return found;
  }
  if (ctl.size() < recsize || ctl.size() % recsize != 0) fault("data length " + std::to_string(ctl.size()));
  size_t records = ctl.size() / recsize;
  if (exact_count && record_count(idx) + 1u != records) {
    fault("record count " + std::to_string(record_count(idx)) + " for " + std::to_string(records - 1) +
          " records");
  }
  std::map<uint16_t, uint32_t> owner;  // record number -> slot number
  std::map<std::string, uint16_t> live;
  for (uint32_t k = 1; k <= n; ++k) {
    Slot s = slot(idx, k);
    if (s.ptr == 0) continue;
    std::string where = "slot " + std::to_string(k);
    if (s.ptr >= records) {
      fault(where + " points past the data file");
      continue;
    }
    if (s.re_used != 0) {
      if (s.del == 0) fault(where + " re-used but not deleted");
      continue;
    }
    std::string record = ctl.substr(s.ptr * recsize, recsize);
    std::string name = name_of(record);
    if (dram_fixture::crc16(name) != s.code) fault(where + " code differs from its name's");
    if (get16(record, dram_fixture::user::HASH_CODE) != s.code) fault(where + " code differs from the stored one");
    if (get8(record, 0) != s.del) fault(where + " flag differs from its record's");
    if (!owner.emplace(s.ptr, k).second) fault(where + " shares its record");
    for (uint16_t p = Database::home(s.code, static_cast<uint16_t>(n));;
         p = static_cast<uint16_t>((p + Database::step(s.code, static_cast<uint16_t>(n))) % n)) {
      if (p + 1u == k) break;
      Slot t = slot(idx, p + 1u);
      if (t.ptr == 0) {
        fault(where + " unreachable");
        break;
      }
      // The first record of the name on the way, whatever its slot's flags,
      // is the one a read finds.
      if (t.code != s.code || t.ptr >= records) continue;
      std::string first = ctl.substr(t.ptr * recsize, recsize);
      if (upper(name_of(first)) != upper(name)) continue;
      if (t.ptr != s.ptr && get8(record, 0) == 0 && get8(first, 0) != 0) {
        fault(where + " live behind the deleted record " + std::to_string(t.ptr) + " of its name in slot " +
              std::to_string(p + 1u) + ", which a read finds first");
      }
      break;
    }
    if (get8(record, 0) == 0 && !live.emplace(upper(name), s.ptr).second) fault("two live records of " + name);
  }
  return found;
}

}  // namespace index_check
