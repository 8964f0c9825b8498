// The key hash and the probe sequence over the index's hash table.
//
// A key's hash code is the CRC-16/XMODEM of its ASCII-upper-cased text
// (polynomial 0x1021, initial value 0, no reflection, no final xor): fed bit
// by bit into an augmented register, then 16 zero bits. A probe sequence
// visits table positions 0..N-1 by double hashing: home = code mod N, step =
// the code's high byte (1 when that is 0); N prime and the step below N, so
// it meets every position once before it comes home. Position p lives in
// index slot p + 1, at byte 6 * (p + 1).
//
// The registers are engine-wide and meaningful only during one operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dram/dram.h"

namespace dram {

extern INTEGER CRC_REG_HI;  // the CRC-16 register; high word of the 32-bit one
extern INTEGER CRC_REG_LO;  // low word of the 32-bit register
extern INTEGER CRC_INPUT;   // the byte to feed next, in the low 8 bits
extern INTEGER HASH_MAX;    // N, the table size of the index in use
extern INTEGER HASH_CRC;    // the hash code being searched
extern INTEGER HASH_FIRST;  // the home position: HASH_CRC mod N
extern INTEGER HASH_VALUE;  // the current position, 0..N-1
extern INTEGER DELTA_HASH;  // the probe step, 1..255
extern INTEGER SEARCH;      // 1 while the sequence goes on, 0 once it ended

// Feeds CRC_INPUT's 8 bits, most significant first, into CRC_REG_HI.
void CCITT_CRC_CALC();
// Feeds CRC_INPUT's 8 bits, least significant first, into the reflected
// 32-bit register CRC_REG_HI:CRC_REG_LO (polynomial 0xEDB88320, no initial
// value or final xor of its own). The engine itself does not use it.
void CCITT_CRC32_CALC();

// The hash code of the block's STRING_KEY, which is upper-cased in place
// first. A key with no terminator in its 80 bytes is cut to 79 characters.
// Leaves CRC_REG_HI the code and CRC_INPUT 0, as feeding the key and the 16
// zero bits through CCITT_CRC_CALC would.
INTEGER CRC_CALC(struct DRAM* block);
// The hash code of the n bytes of an already upper-cased key: the register
// after them and 16 zero bits, taken a byte at a time through a table of
// the register's eight steps.
uint16_t KEY_CRC(const char* key, size_t n);

// Starts the sequence of HASH_CRC over HASH_MAX positions: HASH_VALUE and
// HASH_FIRST at home, DELTA_HASH set, SEARCH 1. HASH_MAX must be non-zero
// (every operation takes it from an index it has checked).
void START_HASH();
// The probe step of HASH_CRC.
INTEGER DELTA_CALC();
// Moves HASH_VALUE one step on; 1 when the new position is new in this
// sequence, 0 when the sequence is back home (all N visited).
INTEGER NEXT_HASH();
// Walks HASH_CRC's sequence over an index's table held in memory (table[0]
// the header, position p in table[p + 1]) to the first empty position, one
// whose slot's HASH_PTR is 0: HASH_VALUE is left there and true returned;
// false when every position is in use. HASH_MAX must be non-zero. The same
// steps as START_HASH and NEXT_HASH, taken without their register traffic.
bool FIRST_EMPTY(const IDX_RECORD* table);
// The order in which the sequence of a code over n positions (n prime)
// meets the positions: rank(p) is the number of steps from home to p.
class SEQUENCE_ORDER {
 public:
  SEQUENCE_ORDER(uint16_t code, uint32_t n);
  uint32_t rank(uint32_t position) const {
    return static_cast<uint32_t>(static_cast<uint64_t>((position + n_ - home_) % n_) * inverse_ % n_);
  }

 private:
  uint32_t n_, home_, inverse_;  // inverse_: of the step, mod n
};

}  // namespace dram
