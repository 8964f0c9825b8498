/*
 * Turns values and record keys into message text; key_text relies on format for caller numbers and
 * for name bytes outside printable ASCII.
 */
#include "dram/internal.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace dram {

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string key_text(int16_t keytype, const BYTE* record, uint32_t length) {
  if (keytype != KEY_USER) {
    constexpr uint32_t at = offsetof(USER_MSG_RECORD, USER_MSG_CALLER_NO);
    return length < at + 4 ? std::string() : format("caller %u", get32(record + at));
  }
  constexpr uint32_t at = offsetof(USER_RECORD, USER_NAME);
  std::string shown = "\"";
  for (uint32_t i = 0; i < sizeof(USER_RECORD::USER_NAME); ++i) {
    // Tested before each byte is read, so a cut record gives "" rather than a shortened name; a
    // name filling the whole field needs no zero byte.
    if (at + i >= length) return std::string();  // the name goes on past the bytes at hand
    // Unsigned, so byte 0xE9 comes out as \xE9 and not sign-extended.
    unsigned char c = record[at + i];
    if (c == 0) break;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == '\\') {
      shown += "\\\\";
    } else {
      shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : format("\\x%02X", c);
    }
  }
  return shown + "\"";
}

}  // namespace dram
