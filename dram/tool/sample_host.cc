// The sample host: a small, realistic host tree for trying VORAN, written
// the way the host itself writes it (text files in DOS form, databases
// through the dispatcher: create, add, delete, close), and the same every
// time (a fixed pseudo-random seed).
//
// The directory given becomes drive C:. The tree:
//   C:\GT\GT.CNF, GTUSER.BBS, GTMDIR.BBS, VORAN.CTL, USER.CTL/.IDX
//   C:\GT\LOGS\                 where VORAN.LOG will go (GT.CNF's LO)
//   C:\GT\MSG\<area>\USER_MSG.CTL/.IDX, one per message area
// The caller in GTUSER.BBS, DALE HARKER, stands at level T with live records
// in three public areas open to T, so that voran /C3 /ATN moves him up to N.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dram/tool/commands.h"

namespace dram_tool {

namespace {

constexpr int kCallers = 400;
constexpr uint32_t kFeaturedNumber = 137;
constexpr char kFeaturedName[] = "DALE HARKER";

// A message area: its GTMDIR.BBS line, the share of callers with a record
// in it (percent), and the featured caller's record there: 'L' live, 'D'
// deleted, '-' none.
struct Area {
  const char* dir;
  const char* access;
  char marker;  // '^' and '<' mark a public area
  const char* title;
  int share;
  char featured;
};

const Area kAreas[] = {
    {"GENERAL", "T", '^', "General_Chat", 60, 'L'},  // public, open to T
    {"TECH", "T", '^', "Tech_Talk", 35, 'L'},        // public, open to T
    {"FORSALE", "V", '<', "For_Sale", 25, 'L'},      // public, V >= T: open to T
    {"NEWBIE", "=T", '^', "Newcomers", 15, 'D'},     // public, T only: his record is deleted
    {"ADVANCED", "N", '^', "Advanced", 20, 'L'},     // public, N < T: closed to T
    {"SYSOP", "Z", '!', "Sysop_Only", 2, 'L'},       // private
    {"MAIL", "T", '*', "Private_Mail", 30, '-'},     // private
};

const char* const kFirstNames[] = {
    "ALAN", "BARBARA", "CARL", "DIANE", "EDWARD", "FRANCES", "GARY", "HELEN", "IVAN", "JUDY",
    "KEITH", "LINDA", "MARTIN", "NANCY", "OSCAR", "PAULA", "QUENTIN", "ROSE", "STEVEN", "TINA",
    "ULRICH", "VERA", "WALTER", "YVONNE", "ZACK", "BRIAN", "CAROL", "DENNIS", "ELLEN", "FRED"};
const char* const kLastNames[] = {
    "ADAMS", "BAKER", "CARTER", "DIXON", "EVANS", "FISHER", "GRANT", "HOLLAND", "INGRAM", "JENKINS",
    "KELLER", "LAMBERT", "MORGAN", "NORRIS", "OWENS", "PARKER", "QUINN", "REYNOLDS", "SAWYER", "TUCKER",
    "UNDERWOOD", "VAUGHN", "WALSH", "YATES", "ZIMMER", "BOWMAN", "CHASE", "DOYLE", "ELLIOTT", "FOWLER"};
const char* const kHomes[] = {"Springfield, IL", "Dayton, OH",  "Fresno, CA",   "Tulsa, OK",
                             "Albany, NY",      "Boise, ID",   "Macon, GA",    "Provo, UT",
                             "Duluth, MN",      "Salem, OR",   "Mobile, AL",   "Laredo, TX"};

// A linear congruential generator with a fixed seed: the same tree each run.
class Random {
 public:
  uint32_t below(uint32_t bound) {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 16) % bound;
  }

 private:
  uint32_t state_ = 19920315;
};

struct Caller {
  std::string name;
  uint32_t number;
  char level;
  bool deleted;
  bool banned;
};

std::string two(uint32_t v) { return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10); }

void put_text(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

// The callers, numbered from 1 in the order they first called: the sysop and
// the co-sysop, then generated names (the featured caller at his number).
std::vector<Caller> make_callers(Random& rnd) {
  std::vector<Caller> callers = {{"PAT QUILL", 1, 'Z', false, false}, {"LEE QUILL", 2, 'Y', false, false}};
  const size_t firsts = sizeof kFirstNames / sizeof *kFirstNames, lasts = sizeof kLastNames / sizeof *kLastNames;
  std::vector<uint32_t> combos(firsts * lasts);
  for (uint32_t i = 0; i < combos.size(); ++i) combos[i] = i;
  for (uint32_t i = static_cast<uint32_t>(combos.size()) - 1; i > 0; --i) std::swap(combos[i], combos[rnd.below(i + 1)]);
  size_t next = 0;
  while (callers.size() < static_cast<size_t>(kCallers)) {
    uint32_t number = static_cast<uint32_t>(callers.size()) + 1;
    if (number == kFeaturedNumber) {
      callers.push_back({kFeaturedName, number, 'T', false, false});
      continue;
    }
    uint32_t c = combos[next++];
    Caller caller{std::string(kFirstNames[c / lasts]) + " " + kLastNames[c % lasts], number, 'N', false, false};
    uint32_t roll = rnd.below(100);
    caller.level = roll < 20 ? 'T' : roll < 27 ? 'V' : roll < 30 ? 'A' : 'N';
    caller.deleted = rnd.below(40) == 0;
    caller.banned = !caller.deleted && rnd.below(80) == 0;  // a banned caller cannot be deleted
    callers.push_back(caller);
  }
  return callers;
}

// A caller's USER.CTL record with plausible host values.
void fill_user_record(const Caller& c, Random& rnd, dram::USER_RECORD* r) {
  std::memset(r, 0, sizeof *r);
  put_text(r->USER_NAME, sizeof r->USER_NAME, c.name);
  put_text(r->USER_FIRST_DATE, sizeof r->USER_FIRST_DATE,
           two(1 + rnd.below(12)) + "-" + two(1 + rnd.below(28)) + "-" + two(88 + rnd.below(4)));
  put_text(r->USER_FIRST_TIME, sizeof r->USER_FIRST_TIME, two(rnd.below(24)) + ":" + two(rnd.below(60)));
  put_text(r->USER_LAST_DATE, sizeof r->USER_LAST_DATE, "03-" + two(1 + rnd.below(14)) + "-92");
  put_text(r->USER_LAST_TIME, sizeof r->USER_LAST_TIME, two(rnd.below(24)) + ":" + two(rnd.below(60)));
  r->USER_CREDIT = static_cast<uint16_t>(rnd.below(500));
  r->USER_CHARGES = static_cast<uint16_t>(rnd.below(200));
  r->USER_TIMES_ON = static_cast<uint16_t>(1 + rnd.below(300));
  r->USER_BANNED = c.banned ? 1 : 0;
  r->USER_EXPERT = static_cast<uint8_t>(rnd.below(2));
  r->USER_MORE = 1;
  put_text(r->USER_HOME, sizeof r->USER_HOME, kHomes[rnd.below(sizeof kHomes / sizeof *kHomes)]);
  put_text(r->USER_PHONE, sizeof r->USER_PHONE,
           std::to_string(200 + rnd.below(800)) + "555" + two(rnd.below(100)) + two(rnd.below(100)));
  std::string password;
  for (uint32_t i = 0, n = 6 + rnd.below(3); i < n; ++i) password += static_cast<char>('A' + rnd.below(26));
  put_text(r->USER_PASSWORD, sizeof r->USER_PASSWORD, password);
  r->USER_PRIVEL = c.level;
  r->USER_CALLS = r->USER_TIMES_ON;
  r->USER_ACCUM_TIME = static_cast<uint16_t>(r->USER_TIMES_ON * (5 + rnd.below(40)));
  r->USER_PROTOCOL = "XYZ"[rnd.below(3)];
  r->USER_SCREEN_LGTH = rnd.below(4) == 0 ? 43 : 24;
  r->USER_UPLOAD_K = static_cast<uint16_t>(rnd.below(2000));
  r->USER_UPLOAD_FILES = static_cast<uint16_t>(r->USER_UPLOAD_K / 40);
  r->USER_DNLOAD_K = static_cast<uint16_t>(rnd.below(8000));
  r->USER_DNLOAD_FILES = static_cast<uint16_t>(r->USER_DNLOAD_K / 50);
  r->USER_CALLER_NO = c.number;
}

// Writes a DOS text file: lines ending in CR LF.
bool write_text(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  dos::Handle h = dos::open(path.c_str(), dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL);
  if (h <= 0) {
    report_error("cannot create " + path + ": " + dos::error_text(dos::last_error()));
    return false;
  }
  bool whole = dos::write(h, text.data(), static_cast<uint32_t>(text.size())) == static_cast<int32_t>(text.size());
  if (dos::close(h) != 0 || !whole) {
    report_error("cannot write " + path + ": " + dos::error_text(dos::last_error()));
    return false;
  }
  return true;
}

bool make_dir(const std::string& path) {
  if (dos::make_dir(path.c_str()) == 0) return true;
  report_error("cannot make the directory " + path + ": " + dos::error_text(dos::last_error()));
  return false;
}

// One database written through the dispatcher: create, one add (code 3) per
// record, a delete (code 10) per name in deletions, close. fill(block, i)
// puts record i into the block's buffer and keys.
template <typename Fill>
bool write_database(const std::string& dir, Kind kind, size_t count, Fill fill,
                    const std::vector<std::string>& deletions = {}) {
  Target t;
  t.path = dir;
  t.fname = kind == Kind::kUser ? "USER" : "USER_MSG";
  t.kind = kind;
  Block b(t);
  std::string name = dir + "\\" + t.fname + ".CTL";
  if (!b.allocated() || b.op(dram::DRAM_CODE_CREATE) != 0) {
    report_error("cannot create " + name);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    fill(b, i);
    int16_t status = b.op(dram::DRAM_CODE_ADD);
    if (status != 0) {
      report_error("cannot add record " + std::to_string(i + 1) + " to " + name + " (status " + std::to_string(status) + ")");
      return false;
    }
  }
  for (const std::string& key : deletions) {
    std::strcpy(b->STRING_KEY, key.c_str());
    int16_t status = b.op(dram::DRAM_CODE_DELETE);
    if (status != 0) {
      report_error("cannot delete " + key + " from " + name + " (status " + std::to_string(status) + ")");
      return false;
    }
  }
  return b.op(dram::DRAM_CODE_CLOSE) == 0;
}

#ifndef _WIN32
// A word the shell takes as it stands: as given when it holds only
// characters the shell leaves alone, else in single quotes.
std::string shell_word(const std::string& word) {
  bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}
#endif

bool is_public(const Area& a) { return a.marker == '^' || a.marker == '<'; }

// The census's gate: a public area whose access field admits the level.
bool counted_for(const Area& a, char level) {
  if (!is_public(a)) return false;
  return (a.access[0] == '=' && a.access[1] == level) || static_cast<signed char>(a.access[0]) >= level;
}

struct AreaRecord {
  const Caller* caller;
  bool deleted;
  uint16_t prior_read;
  uint16_t highest_read;
};

// The commands that run VORAN on the sample host, as this system's shell
// takes them: the drive's directory absolute, so that they work from any
// node's directory, and quoted where the shell would split or expand it.
std::string run_voran_line() {
  std::string dir;
  if (!dos::shown_host_path("C:\\", dir)) return "";
#ifdef _WIN32
  return "  set DOS_DRIVE_C=" + dir + "\n  set GTPATH=C:\\GT\n  voran /C3 /ATN\n";
#else
  return "  DOS_DRIVE_C=" + shell_word(dir) + " GTPATH='C:\\GT' voran /C3 /ATN\n";
#endif
}

}  // namespace

int run_sample_host(const Args& args, HostDrives* drives) {
  const std::string& dir = args.positional.at(0);
  drives->map('C', dir);
  dos::make_dir("C:\\");  // the directory itself, when it is not there yet
  if (dos::make_dir("C:\\GT") != 0) {
    report_error(dos::last_error() == dos::ERR_EXIST ? dir + " holds a GT directory already: give a fresh directory"
                                            : "cannot make " + dir + "/GT: " + dos::error_text(dos::last_error()));
    return kExitTrouble;
  }
  if (!make_dir("C:\\GT\\LOGS") || !make_dir("C:\\GT\\MSG")) return kExitTrouble;

  Random rnd;
  std::vector<Caller> callers = make_callers(rnd);
  const Caller& featured = callers[kFeaturedNumber - 1];

  // The host's text files.
  std::vector<std::string> mdir = {" Message areas: access, marker (^ or < public) and directory, title"};
  for (const Area& a : kAreas) mdir.push_back(std::string(a.access) + " " + a.marker + "C:\\GT\\MSG\\" + a.dir + " " + a.title);
  if (!write_text("C:\\GT\\GT.CNF", {"BN VORAN Sample Board", "SY Pat Quill", "NL 4", "LR C:\\GT", "LO C:\\GT\\LOGS"}) ||
      !write_text("C:\\GT\\GTUSER.BBS", {std::string(1, featured.level) + " " + featured.name + " 0 2400,9600 ANSI"}) ||
      !write_text("C:\\GT\\GTMDIR.BBS", mdir) ||
      !write_text("C:\\GT\\VORAN.CTL", {"PAT QUILL      sysop", "LEE QUILL      co-sysop"})) {
    return kExitTrouble;
  }

  // USER.CTL: every caller added, then the deleted ones deleted, as the
  // host's sysop would.
  std::vector<std::string> deletions;
  for (const Caller& c : callers) {
    if (c.deleted) deletions.push_back(c.name);
  }
  bool written = write_database(
      "C:\\GT", Kind::kUser, callers.size(),
      [&](Block& b, size_t i) {
        fill_user_record(callers[i], rnd, b->USER_REC);
        std::strcpy(b->STRING_KEY, callers[i].name.c_str());
      },
      deletions);
  if (!written) return kExitTrouble;
  write_out("sample host in " + dir + " (drive C:)\n");
  write_out("  C:\\GT\\USER.CTL  " + std::to_string(callers.size()) + " callers\n");

  // Each area's USER_MSG.CTL: records of live callers (the host drops a
  // caller's area records with the caller), the featured caller's as set.
  // His deleted one is the only deleted record of its area and goes last: an
  // add with code 3 takes over any deleted record it finds.
  for (const Area& a : kAreas) {
    std::vector<AreaRecord> records;
    for (const Caller& c : callers) {
      bool in = &c == &featured ? a.featured == 'L' : !c.deleted && rnd.below(100) < static_cast<uint32_t>(a.share);
      if (!in) continue;
      uint16_t highest = static_cast<uint16_t>(rnd.below(900));
      records.push_back({&c, false, static_cast<uint16_t>(highest - rnd.below(highest + 1)), highest});
    }
    if (a.featured == 'D') records.push_back({&featured, true, 12, 40});
    std::string path = std::string("C:\\GT\\MSG\\") + a.dir;
    if (!make_dir(path)) return kExitTrouble;
    written = write_database(path, Kind::kMsg, records.size(), [&](Block& b, size_t i) {
      const AreaRecord& r = records[i];
      dram::USER_MSG_RECORD* m = b->USER_MSG_REC;
      std::memset(m, 0, sizeof *m);
      m->USER_MSG_DELETED = r.deleted ? 1 : 0;
      m->USER_MSG_PRIOR_READ = r.prior_read;
      m->USER_MSG_HIGHEST_READ = r.highest_read;
      m->USER_MSG_CALLER_NO = r.caller->number;
      std::strcpy(b->STRING_KEY, r.caller->name.c_str());
      b->BINARY_KEY = r.caller->number;
    });
    if (!written) return kExitTrouble;
    write_out("  " + path + "\\USER_MSG.CTL  " + std::to_string(records.size()) + " records, " +
        (is_public(a) ? "public" : "private") + ", access " + a.access + "\n");
  }
  int counted = 0;
  for (const Area& a : kAreas) counted += a.featured == 'L' && counted_for(a, featured.level);
  write_out(std::string("caller ") + featured.name + " (number " + std::to_string(featured.number) + ", level " +
      featured.level + ") has live records in " + std::to_string(counted) + " public areas open to his level;" +
      " to move him up to N:\n" + run_voran_line());
  return kExitOk;
}

}  // namespace dram_tool
