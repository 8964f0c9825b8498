#include "voran/census.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dos/process.h"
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

// The census's walk over GTMDIR.BBS's pieces, one at a time, in file order.
// Where the areas were read side by side first, an admitted area that a
// child read well is not read again (AreasAhead).
class AreasAhead;
void take_line(const AreaLine& area, int line_no, AreasAhead* ahead);
// The census where the areas' files are read sooner side by side
// (dos::reads_side_by_side): the same count, messages and exit code, from
// GTMDIR.BBS's pieces read through directory.
void census_side_by_side(AreaDirectory& directory);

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
  if (dos::reads_side_by_side(GTMDIR)) {
    census_side_by_side(directory);
  } else {
    while (directory.next(LINE)) take_line(read_area_line(LINE), directory.line_no, nullptr);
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

namespace {

// How one area's lookup ended.
enum class AreaRead { LIVE, NOT_LIVE, NO_MEMORY, OPEN_FAILED, READ_FAILED };

// Looks TOTNAME and CALLER_NO up in the area at directory (a DOS path
// ending in '\\'), the block released again; READ_FAILED leaves the read's
// status in status. Prints nothing: the messages are the caller's.
AreaRead read_area(const char* directory, int16_t& status) {
  struct dram::DRAM* MFCB = dram::ALLOCATE_FCB();
  if (MFCB == nullptr) return AreaRead::NO_MEMORY;
  MFCB->DAT_RECSIZE = sizeof(dram::USER_MSG_RECORD);
  MFCB->DAT_KEYPOS = 5;
  MFCB->DAT_KEYTYPE = dram::KEY_USER_MSG;
  futil::FARSTRCPY(MFCB->DRAM_PATH, directory);  // 79 at most: fits its 80
  futil::FARSTRCPY(MFCB->DRAM_FNAME, "USER_MSG");
  if (dram::DRAM(dram::DRAM_CODE_OPEN, MFCB) != 0) {
    dram::RELEASE_FCB(MFCB);
    return AreaRead::OPEN_FAILED;
  }
  futil::FARSTRCPY(MFCB->STRING_KEY, TOTNAME);  // its hash chooses the slots
  MFCB->BINARY_KEY = CALLER_NO;                 // the number a record must hold
  dos::set_error(dos::ERR_NONE);                // what the read's failure leaves is its own
  status = dram::DRAM(dram::DRAM_CODE_READ, MFCB);
  dram::DRAM(dram::DRAM_CODE_CLOSE, MFCB);
  dram::RELEASE_FCB(MFCB);
  // An area that could not be read is not an area the caller never used:
  // counting it short could move the caller down.
  if (status == dram::DRAM_IO_ERROR || status == dram::DRAM_BUSY) return AreaRead::READ_FAILED;
  return status == 0 ? AreaRead::LIVE : AreaRead::NOT_LIVE;
}

}  // namespace

void READ_USER_MSG_CTL() {
  int16_t status = 0;
  switch (read_area(MSG_BASE, status)) {
    case AreaRead::NO_MEMORY:
      dos::print("\nVORAN: Not enough memory to open %s%c\n\n", area_file_name(), BEL);
      end_census(99);
    case AreaRead::OPEN_FAILED:
      PRINT_ERRORS(1, area_file_name());
      explain(pair_error_text(MSG_BASE, "USER_MSG"));
      end_census(99);
    case AreaRead::READ_FAILED: {
      const char* name = area_file_name();
      dos::print("\nVORAN: Dram READ error in %s%c\n\n", name, BEL);
      explain(read_error_text(name, status));
      end_census(99);
    }
    case AreaRead::LIVE:
      // A count wrapped to negative would read as short of the trigger.
      if (MSGBASES_ACCESSED < INT16_MAX) ++MSGBASES_ACCESSED;
      break;
    case AreaRead::NOT_LIVE: break;
  }
}

namespace {

// Areas read side by side (dos::reads_side_by_side): the admitted areas, in
// file order, in CHILDREN_AT_ONCE slices (of SLICE_MOST areas at most; more
// slices then, CHILDREN_AT_ONCE at a time), each read by a child process
// (the engine keeps its state per process) that ends with its count.
// Every child reads an area as the census here would, its open its own
// point of freshness: each count is as fresh as the one read here then.
// From the first slice that did not end well (an area that could not be
// opened or read, a child that could not be started) on, every area is
// read here again in turn, so the count, the messages and the exit code are
// those of a census read here alone. The census runs holding no lock: a
// child's end closes the descriptors it inherited, and a FUSE client may
// take a close (its flush) for the release of the locks held through them.
constexpr size_t CHILDREN_AT_ONCE = 8;
constexpr size_t SLICE_MOST = 250;  // a count is an exit code: below 255
constexpr int SLICE_FAILED = 255;
constexpr char SLICE_BODY[] = "voran_census_slice";

// A child's work: args are TOTNAME, CALLER_NO and the slice's directories.
int census_slice(const std::vector<std::string>& args) {
  if (args.size() < 2 || !set_text(TOTNAME, args[0].c_str())) return SLICE_FAILED;
  CALLER_NO = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
  int count = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    int16_t status = 0;
    AreaRead how = read_area(args[i].c_str(), status);
    if (how == AreaRead::LIVE) ++count;
    if (how != AreaRead::LIVE && how != AreaRead::NOT_LIVE) return SLICE_FAILED;
  }
  return count;
}
const dos::ChildBodyName census_slice_name(SLICE_BODY, census_slice);

class AreasAhead {
 public:
  // Reads the areas at directories in children, and waits for them all.
  explicit AreasAhead(const std::vector<std::string>& directories) {
    size_t n = directories.size();
    if (n < 2) return;  // one slice: nothing to overlap
    size_t per = std::clamp<size_t>((n + CHILDREN_AT_ONCE - 1) / CHILDREN_AT_ONCE, 1, SLICE_MOST);
    for (size_t first = 0; first < n; first += per) slices_.push_back({first, std::min(n, first + per), 0});
    std::vector<int> children(slices_.size(), -1);
    size_t started = 0;
    bool failed = false;
    for (size_t i = 0; i < slices_.size(); ++i) {
      for (; started < slices_.size() && started < i + CHILDREN_AT_ONCE && !failed; ++started) {
        children[started] = start(directories, slices_[started]);
      }
      int count = children[i] < 0 ? -1 : dos::wait_child(children[i]);
      Slice& s = slices_[i];
      failed = failed || count < 0 || static_cast<size_t>(count) > s.end - s.first;
      if (failed) continue;
      s.count = count;
      good_ = i + 1;
    }
  }

  // For the census's next admitted area: true when a child read it well,
  // adding its slice's count at the slice's last area; false when it is to
  // be read here (from the first slice that did not end well on).
  bool counted() {
    size_t area = next_++;
    size_t i = 0;
    while (i < good_ && area >= slices_[i].end) ++i;
    if (i == good_) return false;
    if (area + 1 == slices_[i].end) {
      MSGBASES_ACCESSED = static_cast<int16_t>(std::min<int>(INT16_MAX, MSGBASES_ACCESSED + slices_[i].count));
    }
    return true;
  }

 private:
  struct Slice {
    size_t first, end;  // the areas [first, end) of the census's admitted ones
    int count;          // live records found
  };

  static int start(const std::vector<std::string>& directories, const Slice& s) {
    std::vector<std::string> args{TOTNAME, std::to_string(CALLER_NO)};
    args.insert(args.end(), directories.begin() + static_cast<std::ptrdiff_t>(s.first),
                directories.begin() + static_cast<std::ptrdiff_t>(s.end));
    return dos::start_child(SLICE_BODY, args);
  }

  std::vector<Slice> slices_;
  size_t good_ = 0;  // the leading slices that ended well
  size_t next_ = 0;
};

void take_line(const AreaLine& area, int line_no, AreasAhead* ahead) {
  if (area.kind == AreaLine::SKIPPED) return;
  if (area.kind == AreaLine::FIELD_TOO_LONG) {
    dos::print("\nVORAN: Field %d of line %d of %s is longer than its %d characters.%c\n\n", area.long_field,
               line_no, GTMDIR, area.long_width, BEL);
    end_census(99);
  }
  set_text(GTMDIR_ACCESS, area.access);
  set_text(GTMDIR_PATH, area.path);
  set_text(GTMDIR_REST, area.rest);
  set_text(MSG_BASE, area.directory);
  if (!area_admits(GTMDIR_ACCESS, LEVEL[0])) return;
  if (ahead == nullptr || !ahead->counted()) READ_USER_MSG_CTL();
}

// GTMDIR.BBS is read to its end (or its first field too long) first, and
// the admitted areas side by side; then its pieces are taken in turn as
// the census here takes them.
void census_side_by_side(AreaDirectory& directory) {
  struct Piece {
    AreaLine area;
    int line_no;
  };
  std::vector<Piece> pieces;
  std::vector<std::string> directories;
  while (directory.next(LINE)) {
    pieces.push_back({read_area_line(LINE), directory.line_no});
    const AreaLine& area = pieces.back().area;
    if (area.kind == AreaLine::FIELD_TOO_LONG) break;
    if (area.kind == AreaLine::PUBLIC_AREA && area_admits(area.access, LEVEL[0])) directories.push_back(area.directory);
  }
  AreasAhead ahead(directories);
  for (const Piece& p : pieces) take_line(p.area, p.line_no, &ahead);
}

}  // namespace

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
