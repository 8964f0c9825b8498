// The side file: a line of JSON per kept record, appended and synced.

#include "dram/keep.h"

#include "dos/dos.h"
#include "dram/internal.h"
#include "dram/open.h"

namespace dram {

namespace {

// Appends text as a JSON string of printable ASCII text: its quotes and
// backslashes escaped.
void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The key as the tool takes it: key_text without its quotes.
std::string key_of(const struct DRAM* block, const KEPT_BYTES& kept) {
  std::string key = key_text(block->DAT_KEYTYPE, kept.bytes, kept.length);
  if (key.size() >= 2 && key.front() == '"') key = key.substr(1, key.size() - 2);
  return key;
}

// Appends n in decimal, at least width digits.
void append_number(std::string& out, uint32_t n, size_t width = 1) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (; count < width; --width) out += '0';
  while (count > 0) out += digits[--count];
}

// The local time as "2026-12-25 23:30:00".
void append_time(std::string& out) {
  dos::LocalTime t = dos::local_time(dos::time_now());
  const int parts[] = {t.year + 1900, t.mon + 1, t.mday, t.hour, t.min, t.sec};
  const char* const before[] = {"", "-", "-", " ", ":", ":"};
  for (int i = 0; i < 6; ++i) {
    out += before[i];
    append_number(out, static_cast<uint32_t>(parts[i]), i == 0 ? 4 : 2);
  }
}

// The side file's line for kept, built by appends (each recover or repair
// of a pair with a piece writes one).
std::string line_of(const struct DRAM* block, const KEPT_BYTES& kept) {
  uint32_t size = static_cast<uint32_t>(block->DAT_RECSIZE);
  static constexpr char digits[] = "0123456789abcdef";
  std::string line;
  line.reserve(256 + 2 * size_t{kept.length});
  line += "{\"file\":";
  append_json_string(line, std::string(block->DRAM_FNAME) + ".CTL");
  line += ",\"record\":";
  append_number(line, kept.record);
  line += ",\"offset\":";
  append_number(line, kept.record * size);
  line += ",\"length\":";
  append_number(line, kept.length);
  line += ",\"record_size\":";
  append_number(line, size);
  line += ",\"key\":";
  append_json_string(line, key_of(block, kept));
  line += ",\"time\":\"";
  append_time(line);
  line += "\",\"by\":";
  append_json_string(line, kept.by);
  line += ",\"why\":";
  append_json_string(line, kept.why);
  line += ",\"hex\":\"";
  for (uint32_t i = 0; i < kept.length; ++i) {
    line += digits[kept.bytes[i] >> 4];
    line += digits[kept.bytes[i] & 0xF];
  }
  line += "\"}\n";
  return line;
}

}  // namespace

std::string side_file_shown(const struct DRAM* block) { return std::string(block->DRAM_FNAME) + ".SAV"; }

bool keep_bytes(const struct DRAM* block, const KEPT_BYTES& kept) {
  std::string name = std::string(block->open_base) + ".SAV";
  bool fresh = !dos::file_exists(name.c_str());
  dos::Handle h = dos::open(name.c_str(), O_MODE(dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_APPEND));
  if (h <= 0) return false;
  std::string line = line_of(block, kept);
  bool written = dos::write(h, line.data(), static_cast<uint32_t>(line.size())) == static_cast<int32_t>(line.size()) &&
                 dos::sync(h) == 0;
  int err = dos::last_error();
  if (dos::close(h) != 0) written = false;
  if (written && fresh && dos::sync_dir(name.c_str()) != 0) written = false;
  if (!written) dos::set_error(err);
  return written;
}

}  // namespace dram
