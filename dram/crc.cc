// CRC routines and the probe sequence. The register steps bit by bit; a
// key's hash is taken a byte at a time through a table of those steps (a
// census hashes the caller's name once per area).

#include "dram/crc.h"

#include <array>

#include "futil/futil.h"

namespace dram {

INTEGER CRC_REG_HI;
INTEGER CRC_REG_LO;
INTEGER CRC_INPUT;
INTEGER HASH_MAX;
INTEGER HASH_CRC;
INTEGER HASH_FIRST;
INTEGER HASH_VALUE;
INTEGER DELTA_HASH;
INTEGER SEARCH;

void CCITT_CRC_CALC() {
  for (int bit = 7; bit >= 0; --bit) {
    bool carry = (CRC_REG_HI & 0x8000) != 0;
    CRC_REG_HI = static_cast<INTEGER>((CRC_REG_HI << 1) | ((CRC_INPUT >> bit) & 1));
    if (carry) CRC_REG_HI ^= 0x1021;
  }
}

void CCITT_CRC32_CALC() {
  LONGINTEGER reg = (static_cast<LONGINTEGER>(CRC_REG_HI) << 16) | CRC_REG_LO;
  for (int bit = 0; bit < 8; ++bit) {
    bool carry = (reg & 1) != 0;
    reg = (reg >> 1) | (static_cast<LONGINTEGER>((CRC_INPUT >> bit) & 1) << 31);
    if (carry) reg ^= 0xEDB88320u;
  }
  CRC_REG_HI = static_cast<INTEGER>(reg >> 16);
  CRC_REG_LO = static_cast<INTEGER>(reg & 0xFFFF);
}

namespace {

// For each byte value v, the register v << 8 after eight steps of
// CCITT_CRC_CALC with zero input bits.
constexpr std::array<uint16_t, 256> CRC_TABLE = [] {
  std::array<uint16_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    uint16_t crc = static_cast<uint16_t>(value << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[value] = crc;
  }
  return table;
}();

}  // namespace

uint16_t KEY_CRC(const char* key, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc << 8 ^ CRC_TABLE[(crc >> 8 ^ static_cast<unsigned char>(key[i])) & 0xFF]);
  }
  return crc;
}

INTEGER CRC_CALC(struct DRAM* block) {
  block->STRING_KEY[sizeof block->STRING_KEY - 1] = '\0';
  futil::FARSTRUPR(block->STRING_KEY);
  CRC_REG_HI = static_cast<INTEGER>(KEY_CRC(block->STRING_KEY, static_cast<size_t>(futil::FARSTRLEN(block->STRING_KEY))));
  CRC_REG_LO = 0;
  CRC_INPUT = 0;
  return CRC_REG_HI;
}

void START_HASH() {
  HASH_VALUE = HASH_FIRST = static_cast<INTEGER>(HASH_CRC % HASH_MAX);
  DELTA_HASH = DELTA_CALC();
  SEARCH = 1;
}

namespace {

// The step of code's sequence over n positions: its high byte mod n, or 1.
uint32_t step_of(uint32_t code, uint32_t n) {
  uint32_t step = (code >> 8) % n;
  return step == 0 ? 1 : step;
}

}  // namespace

INTEGER DELTA_CALC() { return static_cast<INTEGER>(step_of(HASH_CRC, HASH_MAX)); }

INTEGER NEXT_HASH() {
  HASH_VALUE = static_cast<INTEGER>((HASH_VALUE + DELTA_HASH) % HASH_MAX);
  return HASH_VALUE == HASH_FIRST ? 0 : 1;
}

bool FIRST_EMPTY(const IDX_RECORD* table) {
  START_HASH();
  // Both terms are below N, so one subtraction takes the sum mod N.
  const uint32_t n = HASH_MAX, step = DELTA_HASH, home = HASH_FIRST;
  uint32_t at = home;
  while (table[at + 1].HASH_PTR != 0) {
    at += step;
    if (at >= n) at -= n;
    if (at == home) return false;
  }
  HASH_VALUE = static_cast<INTEGER>(at);
  return true;
}

SEQUENCE_ORDER::SEQUENCE_ORDER(uint16_t code, uint32_t n) : n_(n), home_(code % n), inverse_(1) {
  // p = home + rank * step (mod n), so rank = (p - home) * step^-1; the
  // inverse by the extended Euclidean algorithm.
  int64_t r0 = n, r1 = step_of(code, n), t0 = 0, t1 = 1;
  while (r1 != 0) {
    int64_t q = r0 / r1;
    int64_t r = r0 - q * r1, t = t0 - q * t1;
    r0 = r1;
    r1 = r;
    t0 = t1;
    t1 = t;
  }
  inverse_ = static_cast<uint32_t>(t0 < 0 ? t0 + n : t0);
}

}  // namespace dram
