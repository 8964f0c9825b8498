// The byte-loop helpers. Each loop is written out byte by byte on purpose:
// these are the primitives, not wrappers of the C library's.

#include "futil/futil.h"

namespace futil {

namespace {

// A byte as the comparisons see it.
int16_t signed_byte(char c) { return static_cast<int8_t>(c); }

// The range '\t' to '\r' is the five consecutive codes 9 to 13: tab, line feed, vertical tab, form
// feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void FARMEMSET(void* dest, int16_t value, int16_t count) {
  auto* d = static_cast<unsigned char*>(dest);
  for (int16_t i = 0; i < count; ++i) d[i] = static_cast<unsigned char>(value & 0xFF);
}

void FARMEMMOVE(void* dest, const void* src, int16_t count) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  for (int16_t i = 0; i < count; ++i) d[i] = s[i];
}

int16_t FARSTRLEN(const char* s) {
  int16_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

void FARSTRUPR(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

void FARSTRCPY(char* dest, const char* src) {
  int16_t i = 0;
  do {
    dest[i] = src[i];
  } while (src[i++] != '\0');
}

void FARCOPY(char* dest, const char* src, int16_t pos, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    dest[i] = src[pos - 1 + i];
    if (dest[i] == '\0') return;
  }
  // Reached when no terminator was met: FARCOPY(d, "ABCDE", 2, 3) copies "BCD" and ends it at
  // d[3]. A negative count is taken as 0, so the zero never lands before dest.
  dest[count < 0 ? 0 : count] = '\0';
}

void FARCOPY_P(char* dest, const char* src, int16_t size) {
  for (int16_t i = 0; i < size - 1; ++i) {
    dest[i] = src[i];
    if (dest[i] == '\0') return;
  }
  dest[size - 1] = '\0';
}

int16_t FARSTRCMP(const char* a, const char* b) {
  for (int16_t i = 0;; ++i) {
    // The bytes are widened before subtracting, so the result stays within -255 to 255: 0x80
    // against 'A' gives -128 - 65 = -193.
    if (a[i] != b[i]) return static_cast<int16_t>(signed_byte(a[i]) - signed_byte(b[i]));
    if (a[i] == '\0') return 0;
  }
}

void FARSTRCAT(char* dest, const char* src) { FARSTRCPY(dest + FARSTRLEN(dest), src); }

int32_t FARATOL(const char* s) {
  char work[20];
  FARCOPY_P(work, s, sizeof work);
  const char* p = work;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned, so that overflow wraps instead of being undefined: "4294967297" gives 1.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

void FARDELETE(char* s, int16_t start, int16_t count) {
  int16_t n = FARSTRLEN(s);
  if (n == 0) return;
  s[start - 1] = '\0';
  // For "ABCDE", start 2, count 2, the zero goes to s[1] and "DE" moves down from s[3], leaving
  // "ADE". When the removal reaches the end, that zero alone cuts the string. A count of 0 would
  // copy from the zero just written and lose the tail.
  if (start - 1 + count < n) FARSTRCPY(s + start - 1, s + start - 1 + count);
}

int16_t FARSTRNCMP(const char* a, const char* b, int16_t n) {
  for (int16_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int16_t>(signed_byte(a[i]) - signed_byte(b[i]));
    if (a[i] == '\0') return 0;
  }
  return 0;
}

int16_t FARPOS(const char* pattern, const char* s) {
  int16_t p = FARSTRLEN(pattern);
  if (p == 0) return 0;
  int16_t t = FARSTRLEN(s);
  // A pattern longer than s makes the bound 0 or less, so the loop is skipped and the result is
  // -1.
  for (int16_t i = 0; i < t - p + 1; ++i) {
    if (FARSTRNCMP(pattern, s + i, p) == 0) return i;
  }
  return -1;
}

}  // namespace futil
