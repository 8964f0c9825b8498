// The side file: a line of JSON per kept record, appended and synced.

#include "dram/keep.h"

#include "dos/dos.h"
#include "dram/internal.h"
#include "dram/open.h"

namespace dram {

namespace {

// A JSON string of printable ASCII text: its quotes and backslashes escaped.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The key as the tool takes it: key_text without its quotes.
std::string key_of(const struct DRAM* block, const KEPT_BYTES& kept) {
  std::string key = key_text(block->DAT_KEYTYPE, kept.bytes, kept.length);
  if (key.size() >= 2 && key.front() == '"') key = key.substr(1, key.size() - 2);
  return key;
}

std::string time_text() {
  dos::LocalTime t = dos::local_time(dos::time_now());
  return format("%04d-%02d-%02d %02d:%02d:%02d", t.year + 1900, t.mon + 1, t.mday, t.hour, t.min, t.sec);
}

std::string line_of(const struct DRAM* block, const KEPT_BYTES& kept) {
  uint32_t size = static_cast<uint32_t>(block->DAT_RECSIZE);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size_t{kept.length});
  for (uint32_t i = 0; i < kept.length; ++i) {
    hex += digits[kept.bytes[i] >> 4];
    hex += digits[kept.bytes[i] & 0xF];
  }
  return format("{\"file\":%s,\"record\":%u,\"offset\":%u,\"length\":%u,\"record_size\":%u,",
                json_string(std::string(block->DRAM_FNAME) + ".CTL").c_str(), kept.record, kept.record * size,
                kept.length, size) +
         "\"key\":" + json_string(key_of(block, kept)) + ",\"time\":" + json_string(time_text()) +
         ",\"by\":" + json_string(kept.by) + ",\"why\":" + json_string(kept.why) + ",\"hex\":\"" + hex + "\"}\n";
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
