// Small helpers the checker and the repairer share: little-endian fields
// read and written in place, and printf-style messages.
#pragma once

#include <cstdint>
#include <string>

#include "dos/dos.h"
#include "dram/dram.h"

namespace dram {

inline uint16_t get16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const BYTE* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
inline void put16(BYTE* p, uint16_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

// printf into a string; a message longer than 511 bytes is cut.
std::string format(const char* fmt, ...) DOS_PRINTF_FORMAT(1, 2);

// A record's key as messages show it, from the first length bytes of the
// record (a piece of one, perhaps): the upper-cased name in quotes, `\` as
// \\ and bytes outside printable ASCII as \xNN, as the dram tool takes names
// (key type 0), or "caller N" (key type 1); "" when those bytes do not hold
// the whole key.
std::string key_text(int16_t keytype, const BYTE* record, uint32_t length);

}  // namespace dram
