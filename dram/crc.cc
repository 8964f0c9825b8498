// CRC routines and the probe sequence. Bit by bit, no lookup table: a key is
// at most 79 bytes and each operation hashes one.

#include "dram/crc.h"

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

INTEGER CRC_CALC(struct DRAM* block) {
  CRC_REG_HI = 0;
  CRC_REG_LO = 0;
  block->STRING_KEY[sizeof block->STRING_KEY - 1] = '\0';
  futil::FARSTRUPR(block->STRING_KEY);
  for (const char* p = block->STRING_KEY; *p != '\0'; ++p) {
    CRC_INPUT = static_cast<unsigned char>(*p);
    CCITT_CRC_CALC();
  }
  CRC_INPUT = 0;
  CCITT_CRC_CALC();
  CCITT_CRC_CALC();
  return CRC_REG_HI;
}

void START_HASH() {
  HASH_VALUE = HASH_FIRST = static_cast<INTEGER>(HASH_CRC % HASH_MAX);
  DELTA_HASH = DELTA_CALC();
  SEARCH = 1;
}

INTEGER DELTA_CALC() {
  INTEGER step = static_cast<INTEGER>((HASH_CRC >> 8) % HASH_MAX);
  return step == 0 ? 1 : step;
}

INTEGER NEXT_HASH() {
  HASH_VALUE = static_cast<INTEGER>((HASH_VALUE + DELTA_HASH) % HASH_MAX);
  return HASH_VALUE == HASH_FIRST ? 0 : 1;
}

}  // namespace dram
