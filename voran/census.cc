#include "voran/census.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dram/dram.h"
#include "futil/futil.h"
#include "voran/explain.h"
#include "voran/log.h"
#include "voran/state.h"

namespace voran {

namespace {

// A field of LINE: where it starts and how many characters it has.
struct Field {
  const char* text = "";
  size_t len = 0;
};

// Splits line at white space into at most three fields; returns how many
// it has.
int split_fields(const char* line, Field (&fields)[3]) {
  int n = 0;
  const char* p = line;
  while (n < 3) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    fields[n++] = Field{start, static_cast<size_t>(p - start)};
  }
  return n;
}

bool is_public(const Field& path) {
  return std::memchr(path.text, '^', path.len) != nullptr || std::memchr(path.text, '<', path.len) != nullptr;
}

// Copies a field into a fixed text, cut to what the text holds.
template <size_t N>
void take_field(char (&dst)[N], const Field& f) {
  size_t n = f.len < N - 1 ? f.len : N - 1;
  std::memcpy(dst, f.text, n);
  dst[n] = '\0';
}

// Ends the run from inside the census, GTMDIR.BBS closed first.
[[noreturn]] void end_census(int code) {
  if (FPTR != nullptr) {
    dos::text_close(FPTR);
    FPTR = nullptr;
  }
  end_run(code);
}

}  // namespace

void CHECK_EACH_MSG_AREA() {
  set_joined(GTMDIR, GTPATH, "GTMDIR.BBS");  // fits: GTPATH has at most 69
  FPTR = dos::text_open(GTMDIR);
  if (FPTR == nullptr) {
    std::string why = last_error_text(GTMDIR, "cannot be opened");
    PRINT_ERRORS(1, GTMDIR);
    explain(why);
    end_run(99);
  }
  AreaDirectory directory{FPTR};
  while (directory.next(LINE)) {
    AreaLine area = read_area_line(LINE);
    if (area.kind == AreaLine::SKIPPED) continue;
    if (area.kind == AreaLine::FIELD_TOO_LONG) {
      dos::print("\nVORAN: Field %d of line %d of %s is longer than its %d characters.%c\n\n", area.long_field,
                 directory.line_no, GTMDIR, area.long_width, BEL);
      end_census(99);
    }
    set_text(GTMDIR_ACCESS, area.access);
    set_text(GTMDIR_PATH, area.path);
    set_text(GTMDIR_REST, area.rest);
    set_text(MSG_BASE, area.directory);
    if (area_admits(GTMDIR_ACCESS, LEVEL[0])) READ_USER_MSG_CTL();
  }
  dos::text_close(FPTR);
  FPTR = nullptr;
}

namespace {

// The area's data file as the messages name it: MSG_BASE, then
// "\\USER_MSG.CTL" (two backslashes, as MSG_BASE ends in one). Formed only
// for a message.
const char* area_file_name() {
  static char name[sizeof MSG_BASE + 13];
  std::snprintf(name, sizeof name, "%s\\USER_MSG.CTL", MSG_BASE);
  return name;
}

}  // namespace

void READ_USER_MSG_CTL() {
  struct dram::DRAM* MFCB = dram::ALLOCATE_FCB();
  if (MFCB == nullptr) {
    dos::print("\nVORAN: Not enough memory to open %s%c\n\n", area_file_name(), BEL);
    end_census(99);
  }
  MFCB->DAT_RECSIZE = sizeof(dram::USER_MSG_RECORD);
  MFCB->DAT_KEYPOS = 5;
  MFCB->DAT_KEYTYPE = dram::KEY_USER_MSG;
  futil::FARSTRCPY(MFCB->DRAM_PATH, MSG_BASE);  // 79 at most: fits its 80
  futil::FARSTRCPY(MFCB->DRAM_FNAME, "USER_MSG");
  if (dram::DRAM(dram::DRAM_CODE_OPEN, MFCB) != 0) {
    dram::RELEASE_FCB(MFCB);
    PRINT_ERRORS(1, area_file_name());
    explain(pair_error_text(MSG_BASE, "USER_MSG"));
    end_census(99);
  }
  futil::FARSTRCPY(MFCB->STRING_KEY, TOTNAME);  // its hash chooses the slots
  MFCB->BINARY_KEY = CALLER_NO;                 // the number a record must hold
  dos::set_error(dos::ERR_NONE);                // what the read's failure leaves is its own
  int16_t status = dram::DRAM(dram::DRAM_CODE_READ, MFCB);
  dram::DRAM(dram::DRAM_CODE_CLOSE, MFCB);
  dram::RELEASE_FCB(MFCB);
  // An area that could not be read is not an area the caller never used:
  // counting it short could move the caller down.
  if (status == dram::DRAM_IO_ERROR || status == dram::DRAM_BUSY) {
    const char* name = area_file_name();
    dos::print("\nVORAN: Dram READ error in %s%c\n\n", name, BEL);
    explain(read_error_text(name, status));
    end_census(99);
  }
  // A count wrapped to negative would read as short of the trigger.
  if (status == 0 && MSGBASES_ACCESSED < INT16_MAX) ++MSGBASES_ACCESSED;
}

bool AreaDirectory::next(char (&line)[sizeof LINE]) {
  if (!dos::text_gets(file, line, sizeof line)) return false;
  if (at_line_start) ++line_no;
  size_t len = std::strlen(line);
  at_line_start = len > 0 && line[len - 1] == '\n';
  return true;
}

AreaLine read_area_line(const char* line) {
  AreaLine area;
  if (line[0] == ' ' || line[0] == '\v' || std::strlen(line) == 1) return area;
  Field fields[3];
  // Without both an access and a path field a line names no area; it is
  // never taken for the area of an earlier line.
  if (split_fields(line, fields) < 2 || !is_public(fields[1])) return area;
  // A public line whose field does not fit its variable names an area that
  // cannot be looked up as written: the run stops rather than count the
  // caller short (which would move the caller down).
  for (int i = 0; i < 2; ++i) {
    size_t width = i == 0 ? sizeof area.access - 1 : sizeof area.path - 1;
    if (fields[i].len > width) {
      area.kind = AreaLine::FIELD_TOO_LONG;
      area.long_field = i + 1;
      area.long_width = static_cast<int>(width);
      return area;
    }
  }
  area.kind = AreaLine::PUBLIC_AREA;
  take_field(area.access, fields[0]);
  take_field(area.path, fields[1]);
  take_field(area.rest, fields[2]);
  set_joined(area.directory, area.path + 1, "\\");  // fits: the path has at most 79
  return area;
}

bool area_admits(const char* access, char level) {
  auto code = [](char c) { return static_cast<signed char>(c); };
  return (access[0] == '=' && access[1] == level) || code(access[0]) >= code(level);
}

}  // namespace voran
