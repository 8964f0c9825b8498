// An independent writer of the host's databases for fixtures: USER.CTL/IDX
// and an area's USER_MSG.CTL/IDX as raw bytes at computed offsets, with its
// own hash and probe sequence. It shares no code or layout with the engine,
// so that a mistake made alike in both cannot pass.
//
// Data file: record 0 all zero, record n at n * recsize. Index: 504 slots of
// 6 bytes [delete flag, re-used, hash code LE16, record number LE16]; slot 0
// holds the record count in its code field; a key with hash h lives in slot
// (h mod 503) + 1, or further along by steps of (h >> 8) (1 when that is 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"

namespace voran_test {

// CRC-16/XMODEM (polynomial 0x1021, initial 0) of the ASCII-upper-cased text.
inline uint16_t name_hash(const std::string& text) {
  uint16_t crc = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

inline void put16(std::string& bytes, size_t at, uint32_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& bytes, size_t at, uint32_t v) {
  put16(bytes, at, v & 0xFFFF);
  put16(bytes, at + 2, v >> 16);
}

// Offsets of the two record layouts.
inline constexpr size_t USER_SIZE = 176, USER_NAME_AT = 1, USER_PRIVEL_AT = 134, USER_CALLER_NO_AT = 150,
                        USER_HASH_AT = 154;
inline constexpr size_t MSG_SIZE = 16, MSG_CALLER_NO_AT = 5, MSG_HASH_AT = 9;

// A caller record. The host's own fields are filled with a pattern of the
// caller's number, so that a stray write to any of them shows.
inline std::string user_record(const std::string& name, char level, uint32_t number, bool deleted = false) {
  std::string r(USER_SIZE, '\0');
  for (size_t i = 32; i < USER_SIZE; ++i) r[i] = static_cast<char>((i * 7 + number) & 0xFF);
  r[0] = deleted ? 1 : 0;
  r.replace(USER_NAME_AT, 31, std::string(31, '\0'));
  r.replace(USER_NAME_AT, name.size(), name);
  r[USER_PRIVEL_AT] = level;
  put32(r, USER_CALLER_NO_AT, number);
  put16(r, USER_HASH_AT, name_hash(name));
  return r;
}

// An area's record of a caller: hashed by the name, keyed by the number.
inline std::string user_msg_record(const std::string& name, uint32_t number, bool deleted = false) {
  std::string r(MSG_SIZE, '\0');
  for (size_t i = 1; i < MSG_SIZE; ++i) r[i] = static_cast<char>((i * 13 + number) & 0xFF);
  r[0] = deleted ? 1 : 0;
  put32(r, MSG_CALLER_NO_AT, number);
  put16(r, MSG_HASH_AT, name_hash(name));
  r[11] = 0;
  return r;
}

// One database in memory, written out whole by save().
class RawDb {
 public:
  static constexpr uint32_t N = 503;

  explicit RawDb(size_t recsize) : ctl(recsize, '\0'), idx(6 * (N + 1), '\0'), recsize_(recsize) {}

  std::string ctl;  // the data file's bytes
  std::string idx;  // the index file's bytes

  // Appends the record and files it under the hash of key. Returns its number.
  uint16_t add(const std::string& record, const std::string& key) {
    uint16_t number = static_cast<uint16_t>(ctl.size() / recsize_);
    ctl += record;
    uint16_t h = name_hash(key);
    uint32_t step = (h >> 8) % N;
    if (step == 0) step = 1;
    uint32_t p = h % N;
    while (slot_number(p) != 0) p = (p + step) % N;
    size_t at = 6 * (p + 1);
    idx[at] = record[0];  // the slot's copy of the delete flag
    idx[at + 1] = 0;
    put16(idx, at + 2, h);
    put16(idx, at + 4, number);
    put16(idx, 2, number);  // the header's record count
    return number;
  }

  // Writes dir/base.CTL and dir/base.IDX (host paths).
  void save(const std::string& dir, const std::string& base) const {
    testing_support::write_file(dir + "/" + base + ".CTL", ctl);
    testing_support::write_file(dir + "/" + base + ".IDX", idx);
  }

 private:
  uint16_t slot_number(uint32_t p) const {
    size_t at = 6 * (p + 1) + 4;
    return static_cast<uint16_t>(static_cast<unsigned char>(idx[at]) | static_cast<unsigned char>(idx[at + 1]) << 8);
  }

  size_t recsize_;
};

// A caller as the fixtures file it: in USER.CTL, and in an area it has used.
struct Caller {
  std::string name;
  char level;
  uint32_t number;
  bool deleted = false;
};

// USER.CTL and USER.IDX in the host directory dir, one record per caller in
// order (record numbers from 1).
inline RawDb write_users(const std::string& dir, const std::vector<Caller>& callers) {
  RawDb db(USER_SIZE);
  for (const Caller& c : callers) db.add(user_record(c.name, c.level, c.number, c.deleted), c.name);
  std::filesystem::create_directories(dir);
  db.save(dir, "USER");
  return db;
}

// An area's USER_MSG.CTL and USER_MSG.IDX in dir, a record per caller.
inline void write_area(const std::string& dir, const std::vector<Caller>& callers) {
  RawDb db(MSG_SIZE);
  for (const Caller& c : callers) db.add(user_msg_record(c.name, c.number, c.deleted), c.name);
  std::filesystem::create_directories(dir);
  db.save(dir, "USER_MSG");
}

}  // namespace voran_test
