// The key hash and the probe sequence.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <string>

#include "dram/crc.h"
#include "dram/dram.h"
#include "tests/dram/fixture.h"

namespace {

using namespace dram;

// CRC_CALC of a key on a bare block, returning the code and the key as left.
INTEGER hash_of(const std::string& key, std::string* left = nullptr) {
  // The key is copied without a length check, so callers must pass one that fits STRING_KEY with
  // its terminator. CRC_CALC upper-cases the key in place, which is why it is read back only after
  // the call.
  struct DRAM block {};
  std::strcpy(block.STRING_KEY, key.c_str());
  INTEGER code = CRC_CALC(&block);
  if (left) *left = block.STRING_KEY;
  return code;
}

TEST(CrcTest, KeyHashIsCrc16XmodemOfTheUpperCasedKey) {
  struct Case { const char* key; INTEGER code; const char* left; };
  // 0x31C3 is the published check value of CRC-16/XMODEM for "123456789", so the first row ties
  // the hash to the standard and not just to the fixture's own routine.
  const Case cases[] = {
      {"123456789", 0x31C3, "123456789"},
      {"abc", 0x3994, "ABC"},
      {"Abc", 0x3994, "ABC"},
      {"ABC", 0x3994, "ABC"},
      {"", 0, ""},
      {"caf\xE9", dram_fixture::crc16("CAF\xE9"), "CAF\xE9"},  // high bytes hashed as they are
  };
  for (const Case& c : cases) {
    std::string left;
    EXPECT_EQ(hash_of(c.key, &left), c.code) << c.key;
    EXPECT_EQ(left, c.left);
  }
  for (const char* name : {"MARY SMITH8", "pete field20", "John Q. Public", "a"}) {
    EXPECT_EQ(hash_of(name), dram_fixture::crc16(name)) << name;
  }
}

TEST(CrcTest, KeyWithoutTerminatorIsCutTo79Characters) {
  struct DRAM block {};
  // The fill covers the last byte too, so the strlen below is bounded only because CRC_CALC puts a
  // terminator into the block itself.
  std::memset(block.STRING_KEY, 'a', sizeof block.STRING_KEY);
  EXPECT_EQ(CRC_CALC(&block), dram_fixture::crc16(std::string(79, 'A')));
  EXPECT_EQ(std::strlen(block.STRING_KEY), 79u);
}

TEST(CrcTest, WorkedExampleOfTheProbeSequence) {
  // 0x3994 is 14740. Home is 14740 mod 503 = 153, and the step is the high byte, 0x39 = 57. With
  // 2017 the home moves to 621 but the step stays, as it does not depend on HASH_MAX.
  HASH_MAX = 503;
  HASH_CRC = 0x3994;
  START_HASH();
  EXPECT_EQ(HASH_VALUE, 153);
  EXPECT_EQ(HASH_FIRST, 153);
  EXPECT_EQ(DELTA_HASH, 57);
  EXPECT_EQ(SEARCH, 1);
  for (INTEGER want : {210, 267, 324, 381, 438}) {
    EXPECT_EQ(NEXT_HASH(), 1);
    EXPECT_EQ(HASH_VALUE, want);
  }
  HASH_MAX = 2017;
  START_HASH();
  EXPECT_EQ(HASH_VALUE, 621);
  EXPECT_EQ(DELTA_HASH, 57);
}

TEST(CrcTest, HomeAndStep) {
  struct Case { INTEGER code, n, home, step; };
  // A step of 0 would never leave the home position, so a code with a zero high byte steps by 1
  // instead.
  const Case cases[] = {
      {0x0000, 503, 0, 1},          // zero high byte: step 1
      {0x00FF, 503, 255, 1},
      {0x00A3, 2017, 163, 1},
      {14740, 16127, 14740, 57},    // a code below N is its own home
      {14740, 32117, 14740, 57},
      {0xFFFF, 32117, 65535 % 32117, 255},
  };
  for (const Case& c : cases) {
    HASH_MAX = c.n;
    HASH_CRC = c.code;
    START_HASH();
    EXPECT_EQ(HASH_VALUE, c.home) << c.code << " " << c.n;
    EXPECT_EQ(DELTA_HASH, c.step) << c.code << " " << c.n;
    EXPECT_EQ(DELTA_CALC(), c.step);
  }
}

TEST(CrcTest, SequenceVisitsEveryPositionOnceThenComesHome) {
  for (INTEGER n : PRIME) {
    for (INTEGER code : {INTEGER{0x3994}, INTEGER{0x00A3}, INTEGER{0xFFFF}}) {
      HASH_MAX = n;
      HASH_CRC = code;
      START_HASH();
      // Positions run from 0 to n - 1. Home is marked before the loop because START_HASH already
      // stands on it, so the count starts at 1.
      std::vector<bool> seen(n);
      seen[HASH_VALUE] = true;
      INTEGER visited = 1;
      // NEXT_HASH stops returning 1 once the sequence is back at HASH_FIRST. With a prime n, a
      // step that is not a multiple of n reaches all n positions before that.
      while (NEXT_HASH() == 1) {
        ASSERT_LT(HASH_VALUE, n);
        ASSERT_FALSE(seen[HASH_VALUE]) << "position " << HASH_VALUE << " twice";
        seen[HASH_VALUE] = true;
        ++visited;
      }
      EXPECT_EQ(visited, n) << code;
      EXPECT_EQ(HASH_VALUE, HASH_FIRST);
    }
  }
}

TEST(CrcTest, Crc32StepIsTheAugmentedFormOfReflectedCrc32) {
  // Fed a message and 32 zero bits from a zero register, the augmented
  // register ends where the common direct form (started at 0) ends.
  const std::string message = "123456789";
  uint32_t direct = 0;
  for (unsigned char c : message) {
    direct ^= c;
    for (int i = 0; i < 8; ++i) direct = (direct & 1) ? (direct >> 1) ^ 0xEDB88320u : direct >> 1;
  }
  CRC_REG_HI = CRC_REG_LO = 0;
  // The augmented form shifts message bits in behind the register, so four zero bytes are needed
  // to push the last 32 bits through.
  for (unsigned char c : message + std::string(4, '\0')) {
    CRC_INPUT = c;
    CCITT_CRC32_CALC();
  }
  EXPECT_EQ((static_cast<uint32_t>(CRC_REG_HI) << 16) | CRC_REG_LO, direct);
  // Without this, two registers stuck at zero would agree and pass.
  EXPECT_NE(direct, 0u);
}

}  // namespace
