// The byte-loop helpers, by the cases their callers depend on.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "futil/futil.h"

namespace {

using namespace futil;

// A count taken as unsigned would turn -1 into 65535 and run far past the four-byte buffer; -32768
// is the lowest value an int16_t can hold.
TEST(FutilTest, MemsetAndMemmoveDoNothingForCountsBelowOne) {
  for (int16_t count : {0, -1, -32768}) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    FARMEMSET(buf, 'x', count);
    FARMEMMOVE(buf, "wxyz", count);
    EXPECT_EQ(std::string(buf, 4), "abcd") << count;
  }
  char buf[4] = {'a', 'b', 'c', 'd'};
  // 0x58 is 'X', a capital so that this fill can't be mistaken for the 'x' tried above, and the
  // 'd' left in place shows that the count of 3 is exact.
  FARMEMSET(buf, 0x1258, 3);  // only the low byte counts
  EXPECT_EQ(std::string(buf, 4), "XXXd");
  FARMEMMOVE(buf + 1, "\0q", 2);  // bytes, not a string: the zero is copied
  // The explicit length keeps the embedded zero in the expected string; without it the string
  // would end after the X.
  EXPECT_EQ(std::string(buf, 4), std::string("X\0qd", 4));
}

TEST(FutilTest, MemmoveRunsFromTheFirstByteUpward) {
  // Copying a string one place up over itself smears its first byte: the
  // helper copies upward and does not guard against overlap.
  char buf[] = "abcd";
  // Each byte written is the next one read: buf[1] takes 'a' from buf[0], then buf[2] takes that
  // 'a' from buf[1]. An overlap-safe move would give "aabc". The count of 3 leaves the terminator
  // alone.
  FARMEMMOVE(buf + 1, buf, 3);
  EXPECT_STREQ(buf, "aaaa");
}

TEST(FutilTest, StruprChangesOnlyAsciiLetters) {
  // '`' and '{' are the ASCII neighbours of 'a' and 'z', so a range test off by one at either end
  // would change them.
  char s[] = "abc-Z\xE9z{`";
  FARSTRUPR(s);
  EXPECT_STREQ(s, "ABC-Z\xE9Z{`");
}

TEST(FutilTest, Comparisons) {
  // cmp is expected of FARSTRCMP, which takes no n, and ncmp of FARSTRNCMP. Both are the exact
  // difference of the first unequal bytes, taken as signed chars, not just its sign.
  struct Case { const char* a; const char* b; int16_t n; int16_t cmp; int16_t ncmp; };
  const Case cases[] = {
      {"ABC", "ABC", 3, 0, 0},
      {"ABC", "ABD", 3, -1, -1},
      {"ABC", "AB", 3, 67, 67},        // C against the terminator
      {"\x80", "A", 1, -193, -193},    // -128 - 65: high bytes order first
      {"ABCD", "ABXY", 2, -21, 0},     // n = 2 stops before the difference
      {"ABCD", "ABXY", 3, -21, -21},   // C - X
      {"AB", "AB", 10, 0, 0},          // terminator before n
      {"A", "B", 0, -1, 0},            // n = 0 compares nothing
      {"A", "B", -5, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FARSTRCMP(c.a, c.b), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(FARSTRNCMP(c.a, c.b, c.n), c.ncmp) << c.a << " " << c.b << " " << c.n;
  }
}

TEST(FutilTest, LengthCopyAndConcatenate) {
  EXPECT_EQ(FARSTRLEN(""), 0);
  EXPECT_EQ(FARSTRLEN("HELLO"), 5);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  FARSTRCPY(buf, "HEL");
  // Five bytes are compared so that the 'x' after the terminator shows the copy wrote four bytes
  // and no more.
  EXPECT_EQ(std::string(buf, 5), std::string("HEL\0x", 5));
  FARSTRCAT(buf, "LO");
  // The append starts on the old terminator at buf[3]; buf[5] still held an 'x', so this matches
  // only if a new terminator was written there.
  EXPECT_STREQ(buf, "HELLO");
  FARSTRCAT(buf, "");
  EXPECT_STREQ(buf, "HELLO");
}

TEST(FutilTest, CopyAndCopyP) {
  // pos counts from 1: position 2 with count 3 takes "ELL" from "HELLO".
  struct Case { const char* src; int16_t pos, count; const char* want; };
  const Case copies[] = {
      {"HELLO", 2, 3, "ELL"},
      {"HELLO", 4, 10, "LO"},  // stops at the terminator
      {"HELLO", 1, 5, "HELLO"},
      {"HELLO", 6, 3, ""},     // just past the end
      {"HELLO", 1, 0, ""},
  };
  for (const Case& c : copies) {
    char dest[16];
    // With no zero in dest beforehand, the comparison holds only if FARCOPY writes the terminator
    // itself, even for a count of 0.
    std::memset(dest, 'x', sizeof dest);
    FARCOPY(dest, c.src, c.pos, c.count);
    EXPECT_STREQ(dest, c.want) << c.pos << " " << c.count;
  }

  // size includes the terminator, so size 4 leaves room for "HEL" and size 1 for the zero alone.
  struct CaseP { const char* src; int16_t size; const char* want; };
  const CaseP copies_p[] = {{"HELLO", 4, "HEL"}, {"HELLO", 10, "HELLO"}, {"HELLO", 6, "HELLO"},
                            {"HELLO", 1, ""}};
  for (const CaseP& c : copies_p) {
    char dest[16];
    std::memset(dest, 'x', sizeof dest);
    FARCOPY_P(dest, c.src, c.size);
    EXPECT_STREQ(dest, c.want) << c.size;
    EXPECT_EQ(dest[c.size], 'x') << "wrote past size " << c.size;
  }
}

TEST(FutilTest, Atol) {
  // The two longest inputs pin a limit of 19 characters, leading blanks included: 19 digits count
  // in the one, 6 blanks and 13 digits in the other.
  struct Case { const char* s; int32_t want; };
  const Case cases[] = {
      {"  -42abc", -42},
      {"\t\n\v\f\r +17", 17},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"--5", 0},
      {"2147483647", 2147483647},
      {"4294967297", 1},                            // wraps modulo 2^32
      {"1234567890123456789012345", static_cast<int32_t>(1234567890123456789ULL % 4294967296ULL)},
      {"      123456789012345", static_cast<int32_t>(1234567890123ULL % 4294967296ULL)},  // 6 blanks, 13 digits
  };
  for (const Case& c : cases) EXPECT_EQ(FARATOL(c.s), c.want) << c.s;
}

TEST(FutilTest, Delete) {
  // start counts from 1, and a count that reaches past the end deletes just to the end: 4 and 5 on
  // "ABCDEF" leave "ABC".
  struct Case { const char* s; int16_t start, count; const char* want; };
  const Case cases[] = {
      {"ABCDEF", 2, 3, "AEF"},
      {"ABCDEF", 4, 5, "ABC"},
      {"ABCDEF", 1, 1, "BCDEF"},
      {"ABCDEF", 6, 1, "ABCDE"},
      {"ABCDEF", 7, 1, "ABCDEF"},  // start just past the end
      {"", 1, 1, ""},
  };
  for (const Case& c : cases) {
    char buf[16];
    std::strcpy(buf, c.s);
    FARDELETE(buf, c.start, c.count);
    EXPECT_STREQ(buf, c.want) << c.s << " " << c.start << " " << c.count;
  }
}

TEST(FutilTest, Pos) {
  // The result counts from 0, unlike the positions FARCOPY and FARDELETE take, and is -1 for no
  // match. "LOX" matches up to the end of "HELLO" and must still fail there.
  struct Case { const char* pattern; const char* s; int16_t want; };
  const Case cases[] = {
      {"LO", "HELLO", 3},  {"", "HELLO", 0}, {"XYZ", "HE", -1}, {"HELLO", "HELLO", 0},
      {"L", "HELLO", 2},   {"", "", 0},      {"A", "", -1},     {"LOX", "HELLO", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FARPOS(c.pattern, c.s), c.want) << c.pattern << " in " << c.s;
}

}  // namespace
