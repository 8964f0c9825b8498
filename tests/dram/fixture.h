// An independent writer of DRAM database files for tests: raw bytes at
// computed offsets, with its own CRC and probe sequence, sharing no type or
// routine with the engine, so that a mistake made alike in the engine and in
// its tests cannot pass.
//
// The format as this writer knows it: a data file of fixed-length records,
// record 0 all zero; an index of 6-byte slots (delete flag, re-used flag,
// 16-bit hash code, 16-bit record number), slot 0 the header with the record
// count at byte 2, table position p in slot p + 1. A key's hash code is the
// CRC-16/XMODEM of its ASCII-upper-cased text; its probe sequence starts at
// code mod N and steps by code >> 8 (1 when that is 0). All little-endian.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tests/support/fake_env.h"

namespace dram_fixture {

// CRC-16/XMODEM of the key with a to z upper-cased, in the common
// byte-at-a-time form (the engine feeds an augmented register bit by bit).
inline uint16_t crc16(const std::string& key) {
  uint16_t crc = 0;
  for (unsigned char c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// Two names with one hash code (0xE66C), so one probe sequence.
inline constexpr const char* SAME_HASH_1 = "MARY SMITH8";
inline constexpr const char* SAME_HASH_2 = "PETE FIELD20";

inline void put8(std::string& b, size_t at, uint8_t v) { b.at(at) = static_cast<char>(v); }
inline void put16(std::string& b, size_t at, uint16_t v) {
  put8(b, at, static_cast<uint8_t>(v));
  put8(b, at + 1, static_cast<uint8_t>(v >> 8));
}
inline void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void put_text(std::string& b, size_t at, size_t width, const std::string& text) {
  if (text.size() >= width) throw std::length_error("fixture text too wide: " + text);
  b.replace(at, text.size(), text);
}
inline uint8_t get8(const std::string& b, size_t at) { return static_cast<uint8_t>(b.at(at)); }
inline uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(get8(b, at) | get8(b, at + 1) << 8);
}
inline uint32_t get32(const std::string& b, size_t at) {
  return get16(b, at) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

// Byte offsets of the fields the tests use.
namespace user {
inline constexpr size_t SIZE = 176, DELETED = 0, NAME = 1, NAME_WIDTH = 31, HOME = 71, HOME_WIDTH = 31,
                        BANNED = 68, PRIVEL = 134, CALLER_NO = 150, HASH_CODE = 154;
}
namespace msg {
inline constexpr size_t SIZE = 16, DELETED = 0, PRIOR_READ = 1, HIGHEST_READ = 3, CALLER_NO = 5,
                        HASH_CODE = 9, BANNED = 11;
}
namespace slot {
inline constexpr size_t SIZE = 6, DEL_FLG = 0, RE_USED = 1, CODE = 2, PTR = 4;
}

struct Caller {
  std::string name;
  uint32_t number = 0;
  char level = 'T';
  uint8_t deleted = 0;
  uint8_t banned = 0;
  std::string home = "";  // a host field, to tell records apart
};

// A USER.CTL record, its stored hash code set from the name.
inline std::string user_record(const Caller& c) {
  std::string r(user::SIZE, '\0');
  put8(r, user::DELETED, c.deleted);
  put_text(r, user::NAME, user::NAME_WIDTH, c.name);
  put_text(r, user::HOME, user::HOME_WIDTH, c.home);
  put8(r, user::BANNED, c.banned);
  put8(r, user::PRIVEL, static_cast<uint8_t>(c.level));
  put32(r, user::CALLER_NO, c.number);
  put16(r, user::HASH_CODE, crc16(c.name));
  return r;
}

// A USER_MSG.CTL record of the caller, its stored hash code set from the name.
inline std::string msg_record(const Caller& c, uint16_t prior_read = 7, uint16_t highest_read = 9) {
  std::string r(msg::SIZE, '\0');
  put8(r, msg::DELETED, c.deleted);
  put16(r, msg::PRIOR_READ, prior_read);
  put16(r, msg::HIGHEST_READ, highest_read);
  put32(r, msg::CALLER_NO, c.number);
  put16(r, msg::HASH_CODE, crc16(c.name));
  put8(r, msg::BANNED, c.banned);
  return r;
}

// A database pair being written: the data file's and the index file's bytes.
class Database {
 public:
  explicit Database(size_t record_size, uint16_t table_size = 503)
      : ctl(record_size, '\0'), idx(slot::SIZE * (table_size + 1u), '\0'), record_size_(record_size),
        n_(table_size) {}

  std::string ctl;  // the data file, placeholder record first
  std::string idx;  // the index file, header slot first

  uint16_t table_size() const { return n_; }
  static uint16_t home(uint16_t code, uint16_t n) { return static_cast<uint16_t>(code % n); }
  static uint16_t step(uint16_t code, uint16_t n) {
    uint16_t s = static_cast<uint16_t>((code >> 8) % n);
    return s == 0 ? 1 : s;
  }
  // Byte position of the slot of table position p.
  static size_t slot_at(uint16_t p) { return slot::SIZE * (p + 1u); }

  uint16_t slot_ptr(uint16_t p) const { return get16(idx, slot_at(p) + slot::PTR); }
  void set_slot(uint16_t p, uint8_t del, uint8_t re_used, uint16_t code, uint16_t ptr) {
    size_t at = slot_at(p);
    put8(idx, at + slot::DEL_FLG, del);
    put8(idx, at + slot::RE_USED, re_used);
    put16(idx, at + slot::CODE, code);
    put16(idx, at + slot::PTR, ptr);
  }

  // The first empty position on the code's sequence; throws when there is none.
  uint16_t free_position(uint16_t code) const {
    uint16_t p = home(code, n_);
    for (uint32_t i = 0; i < n_; ++i) {
      if (slot_ptr(p) == 0) return p;
      p = static_cast<uint16_t>((p + step(code, n_)) % n_);
    }
    throw std::runtime_error("fixture index full");
  }

  // Appends a record at the end of the data file, raises the record count,
  // and enters its slot (flag from the record's first byte) at the first
  // empty position of code's sequence. Returns the record number.
  uint16_t append(const std::string& record, uint16_t code) {
    if (record.size() != record_size_) throw std::length_error("fixture record size");
    uint16_t number = static_cast<uint16_t>(ctl.size() / record_size_);
    ctl += record;
    set_slot(free_position(code), get8(record, 0), 0, code, number);
    put16(idx, slot::CODE, static_cast<uint16_t>(get16(idx, slot::CODE) + 1));
    return number;
  }
  uint16_t add_user(const Caller& c) { return append(user_record(c), crc16(c.name)); }
  uint16_t add_msg(const Caller& c) { return append(msg_record(c), crc16(c.name)); }

  // Writes <base>.CTL and <base>.IDX; base is a host path without extension.
  void write(const std::string& base) const {
    testing_support::write_file(base + ".CTL", ctl);
    testing_support::write_file(base + ".IDX", idx);
  }

 private:
  size_t record_size_;
  uint16_t n_;
};

}  // namespace dram_fixture
