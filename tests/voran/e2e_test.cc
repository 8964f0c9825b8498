// Whole runs of the built program on a host laid out on disk: GT.CNF,
// GTUSER.BBS, GTMDIR.BBS and VORAN.CTL in C:\GT, USER.CTL/IDX in C:\LAN and
// the areas' USER_MSG.CTL/IDX under C:\MSG, the databases written by the
// tests' own raw-byte writer. Each run is checked by what it printed, its
// exit code, the log's bytes, and USER.CTL and USER.IDX byte for byte: only
// the caller's USER_PRIVEL may change.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"
#include "tests/voran/raw_db.h"
#include "tests/voran/subprocess.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using voran_test::Caller;
using voran_test::Outcome;

constexpr char BEL = 7;
const std::string LOG = "C:\\GT\\LOGS\\VORAN.LOG";
const std::string OLD_LOG = "\n12-24-91 ALICE ADAMS          T->N  Public Areas Accessed:  5   Trigger:  5";

// The date text of the log line for t, in UTC (the runs get TZ=UTC).
std::string date_text(time_t t) {
  std::tm tm = *std::gmtime(&t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%2d-%02d-%2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year);
  return buf;
}

std::string right3(int n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < 3 ? 3 - s.size() : 0, ' ') + s;
}

// A log entry, assembled field by field.
std::string log_entry(const std::string& date, const std::string& name, char from, char to, int count,
                      int trigger) {
  std::string padded = name + std::string(name.size() < 20 ? 20 - name.size() : 0, ' ');
  return "\n" + date + " " + padded + " " + from + "->" + to + "  Public Areas Accessed:" + right3(count) +
         "   Trigger:" + right3(trigger);
}

std::string going(const char* dir, char from, char to) {
  return std::string("\nVORAN: Going ") + dir + " from " + from + " to " + to + "\n";
}
std::string nil(const std::string& name, int count) {
  return "\nVORAN: " + name + " has accessed " + std::to_string(count) + " Public Message Areas. Nil change.\n\n";
}
std::string went(const std::string& name, char from, char to) {
  return "\nVORAN: " + name + "'s access went from " + from + "->" + to + ". See " + LOG + "\n";
}
std::string cannot_open(const std::string& file) { return "  VORAN: Can not open => " + file + " " + BEL + "\n"; }

// A name whose hash differs from JOHN SMITH's but has the same home slot,
// so that his index slot lies one probe step further on.
const std::string& collider() {
  static const std::string name = [] {
    uint16_t john = voran_test::name_hash("JOHN SMITH");
    for (int n = 0;; ++n) {
      std::string s = "FILLER " + std::to_string(n);
      uint16_t h = voran_test::name_hash(s);
      if (h != john && h % voran_test::RawDb::N == john % voran_test::RawDb::N) return s;
    }
  }();
  return name;
}

// The fixture writer itself, against known values: the hash of the
// upper-cased name, the home slot, and the next slot on a collision.
TEST(RawDb, HashAndSlots) {
  EXPECT_EQ(voran_test::name_hash("123456789"), 0x31C3);
  EXPECT_EQ(voran_test::name_hash("abc"), 0x3994);
  EXPECT_EQ(voran_test::name_hash("Abc"), 0x3994);
  EXPECT_EQ(voran_test::name_hash(""), 0);
  voran_test::RawDb db(voran_test::MSG_SIZE);
  db.add(voran_test::user_msg_record("abc", 1), "abc");
  db.add(voran_test::user_msg_record("ABC", 2, true), "ABC");  // home 153 taken: 153 + 57
  EXPECT_EQ(db.ctl.size(), 3u * 16);
  EXPECT_EQ(db.idx.size(), 3024u);
  EXPECT_EQ(db.idx.substr(0, 6), std::string("\0\0\2\0\0\0", 6));  // the record count
  EXPECT_EQ(db.idx.substr(924, 6), std::string("\0\0\x94\x39\1\0", 6));
  EXPECT_EQ(db.idx.substr(1266, 6), std::string("\1\0\x94\x39\2\0", 6));
  EXPECT_EQ(db.ctl.substr(32 + 5, 4), std::string("\2\0\0\0", 4));
  EXPECT_EQ(db.ctl[32], 1);
}

class HostTree : public ::testing::Test {
 protected:
  // The caller's record is record 2 of three.
  static constexpr size_t CALLER_PRIVEL = 2 * voran_test::USER_SIZE + voran_test::USER_PRIVEL_AT;

  HostTree() {
    std::filesystem::create_directories(dir.file("c/gt/logs"));
    std::filesystem::create_directories(dir.file("node"));
    gt_file("gt.cnf", "LR C:\\LAN\r\nLO C:\\GT\\LOGS\r\n");
    // The level here is not the caller's: USER.CTL's is.
    gt_file("gtuser.bbs", "Q JOHN SMITH ABC 2400,9600 ANSI\r\n");
    gt_file("gtmdir.bbs", "");
    users('T');
  }

  void gt_file(const std::string& name, const std::string& bytes) { write_file(dir.file("c/gt/" + name), bytes); }
  // USER.CTL: the collider, then the caller JOHN SMITH at level, then BOB
  // BROWN; the files' bytes are kept for comparing after the run.
  void users(char level, const std::string& name = "JOHN SMITH", bool deleted = false) {
    voran_test::write_users(lan(), {{collider(), 'N', 7}, {name, level, 1001, deleted}, {"BOB BROWN", 'T', 9}});
    ctl_before = read_file(lan() + "/USER.CTL");
    idx_before = read_file(lan() + "/USER.IDX");
  }
  void area(const std::string& name, const std::vector<Caller>& callers) {
    voran_test::write_area(dir.file("c/msg/" + name), callers);
  }
  // GTMDIR.BBS listing public areas A1..An for every level, and the areas,
  // the caller in the first `with_caller` of them; the collider is in all.
  void areas(int n, int with_caller) {
    std::string gtmdir;
    for (int i = 1; i <= n; ++i) {
      std::string a = "A" + std::to_string(i);
      gtmdir += "~ ^C:\\MSG\\" + a + " Area_" + a + "\r\n";
      std::vector<Caller> callers{{collider(), 'N', 7}};
      if (i <= with_caller) callers.push_back({"JOHN SMITH", 'T', 1001});
      area(a, callers);
    }
    gt_file("gtmdir.bbs", gtmdir);
  }

  Outcome run(const std::vector<std::string>& args, const std::string& cwd = "node") {
    return voran_test::run_voran(args, environment(), dir.file(cwd));
  }
  std::vector<std::string> environment() const {
    return {"DOS_DRIVE_C=" + dir.file("c"), "GTPATH=C:\\GT", "TZ=UTC"};
  }

  std::string lan() const { return dir.file("c/lan"); }
  std::string ctl() const { return read_file(lan() + "/USER.CTL"); }
  std::string idx() const { return read_file(lan() + "/USER.IDX"); }
  std::string log_path() const { return dir.file("c/gt/logs/VORAN.LOG"); }
  std::string log() const { return std::filesystem::exists(log_path()) ? read_file(log_path()) : ""; }

  // USER.CTL as before the run with the caller's level set to `level`, and
  // USER.IDX as before.
  void expect_user_files(char level, const std::string& label) {
    std::string want = ctl_before;
    want[CALLER_PRIVEL] = level;
    EXPECT_EQ(ctl(), want) << label;
    EXPECT_EQ(idx(), idx_before) << label;
  }
  void expect_untouched(const std::string& label) {
    EXPECT_EQ(ctl(), ctl_before) << label;
    EXPECT_EQ(idx(), idx_before) << label;
  }

  TempDir dir;
  std::string ctl_before, idx_before;
};

// The decision, row by row: both moves, both no-change rows, a count equal
// to the trigger, two pairs, digits for levels.
TEST_F(HostTree, Decisions) {
  struct Row {
    const char* label;
    char level;
    const char* pairs;
    int trigger;
    int count;
    const char* dir;  // the candidate move of the first pass
    char partner;
    int code;  // 1 up, 2 down, 0 no change
  };
  const Row rows[] = {
      {"up", 'T', "TN", 2, 3, "Up", 'N', 1},
      {"count equal to the trigger", 'T', "TN", 2, 2, "Up", 'N', 1},
      {"down", 'N', "TN", 2, 1, "Dn", 'T', 2},
      {"lower level, count short", 'T', "TN", 2, 1, "Up", 'N', 0},
      {"upper level, trigger reached", 'N', "TN", 2, 2, "Dn", 'T', 0},
      {"second pair, up", 'X', "ABXY", 1, 1, "Up", 'Y', 1},
      {"first pair, down", 'B', "ABXY", 1, 0, "Dn", 'A', 2},
      {"first pair, upper level reached", 'B', "ABXY", 1, 4, "Dn", 'A', 0},
      {"digits", '5', "56", 9, 4, "Up", '6', 0},
  };
  for (const Row& r : rows) {
    users(r.level);
    areas(4, r.count);
    write_file(log_path(), OLD_LOG);
    std::string trigger = "/C" + std::to_string(r.trigger);
    time_t before = std::time(nullptr);
    Outcome o = run({trigger, std::string("/A") + r.pairs});
    time_t after = std::time(nullptr);

    EXPECT_EQ(o.code, r.code) << r.label;
    if (r.code == 0) {
      EXPECT_EQ(o.out, going(r.dir, r.level, r.partner) + nil("JOHN SMITH", r.count)) << r.label;
      expect_untouched(r.label);
      EXPECT_EQ(log(), OLD_LOG) << r.label;
      continue;
    }
    EXPECT_EQ(o.out, going(r.dir, r.level, r.partner) + went("JOHN SMITH", r.level, r.partner)) << r.label;
    expect_user_files(r.partner, r.label);
    std::string entry = log_entry(date_text(before), "JOHN SMITH", r.level, r.partner, r.count, r.trigger);
    std::string entry_after = log_entry(date_text(after), "JOHN SMITH", r.level, r.partner, r.count, r.trigger);
    std::string got = log();
    EXPECT_TRUE(got == OLD_LOG + entry || got == OLD_LOG + entry_after) << r.label << ": " << got;
  }
}

TEST_F(HostTree, LogLineBytes) {
  areas(3, 3);
  std::filesystem::remove(log_path());
  // The log's bytes after a run, its date text read as "DATE" (the date
  // before the run, or after it should midnight have passed meanwhile).
  Outcome last;
  auto logged = [&](const std::vector<std::string>& args, int code) {
    time_t before = std::time(nullptr);
    last = run(args);
    EXPECT_EQ(last.code, code);
    std::string got = log();
    for (const std::string& date : {date_text(before), date_text(std::time(nullptr))}) {
      if (got.size() > date.size() && got.compare(1, date.size(), date) == 0) {
        return "\nDATE" + got.substr(1 + date.size());
      }
    }
    return got;
  };
  EXPECT_EQ(logged({"/C2", "/ATN"}, 1), "\nDATE JOHN SMITH           T->N  Public Areas Accessed:  3   Trigger:  2");
  EXPECT_EQ(log().find('\r'), std::string::npos);

  // A name longer than 20 characters is written whole. The name in
  // USER.CTL differs from the caller's in letter case: it is found all the
  // same, and the log shows the caller's.
  const std::string name = "Alexandra Montgomery-Smythe";
  users('N', "ALEXANDRA MONTGOMERY-SMYTHE");
  std::filesystem::remove(log_path());
  EXPECT_EQ(logged({"/C1", "/ATN", "/NAlexandra_Montgomery-Smythe"}, 2),
            "\nDATE " + name + " N->T  Public Areas Accessed:  0   Trigger:  1");
  EXPECT_EQ(last.out, going("Dn", 'N', 'T') + went(name, 'N', 'T'));
  expect_user_files('T', name);
}

// Runs that end in an error change nothing: USER.CTL, USER.IDX and the log
// are as they were.
TEST_F(HostTree, Errors) {
  const std::string not_in_a = std::string("\nVORAN: JOHN SMITH's access level (T) was not in /A. ") + BEL + "  \n\n";
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  };
  const Row rows[] = {
      // An area without a database is listed: it would be reported if it
      // were opened.
      {"level not in /A", {"/C1", "/AXY"}, not_in_a},
      {"levels compared byte for byte", {"/C1", "/Atn"}, not_in_a},
      {"caller not in USER.CTL",
       {"/C1", "/ATN", "/NJANE_DOE"},
       std::string("\nVORAN: Dram READ error. Maybe JANE DOE is not in USER.CTL") + BEL + "\n\n"},
  };
  gt_file("gtmdir.bbs", "~ ^C:\\MSG\\NONE Missing\r\n");
  write_file(log_path(), OLD_LOG);
  for (const Row& r : rows) {
    Outcome o = run(r.args);
    EXPECT_EQ(o.code, 99) << r.label;
    EXPECT_EQ(o.out, r.out) << r.label;
    expect_untouched(r.label);
    EXPECT_EQ(log(), OLD_LOG) << r.label;
  }

  // A level byte of 0 is in no /A (a search of the string must not find
  // its end).
  users('\0');
  Outcome zero = run({"/C1", "/ATN"});
  EXPECT_EQ(zero.code, 99);
  EXPECT_EQ(zero.out, std::string("\nVORAN: JOHN SMITH's access level () was not in /A. ") + BEL + "  \n\n");
  expect_untouched("level byte 0");

  // The caller's record deleted.
  users('T', "JOHN SMITH", true);
  Outcome o = run({"/C1", "/ATN"});
  EXPECT_EQ(o.code, 99);
  EXPECT_EQ(o.out, std::string("\nVORAN: Dram READ error. Maybe JOHN SMITH is not in USER.CTL") + BEL + "\n\n");
  expect_untouched("deleted caller");

  // A missing area database ends the run where it is listed, even when the
  // count has reached the trigger already.
  users('T');
  areas(2, 2);
  gt_file("gtmdir.bbs", "~ ^C:\\MSG\\A1 One\r\n~ ^C:\\MSG\\A2 Two\r\n~ ^C:\\MSG\\NONE Missing\r\n");
  o = run({"/C1", "/ATN"});
  EXPECT_EQ(o.code, 99);
  EXPECT_EQ(o.out, going("Up", 'T', 'N') + cannot_open("C:\\MSG\\NONE\\\\USER_MSG.CTL"));
  expect_untouched("missing area");

  std::filesystem::remove(dir.file("c/gt/gtmdir.bbs"));
  o = run({"/C1", "/ATN"});
  EXPECT_EQ(o.code, 99);
  EXPECT_EQ(o.out, going("Up", 'T', 'N') + cannot_open("C:\\GT\\GTMDIR.BBS"));

  std::filesystem::remove(lan() + "/USER.IDX");
  o = run({"/C1", "/ATN"});
  EXPECT_EQ(o.code, 99);
  EXPECT_EQ(o.out, cannot_open("C:\\LAN\\USER.CTL"));
  EXPECT_EQ(log(), OLD_LOG);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("node")));  // the probe file is gone
}

// What the census counts, seen through the "Nil change" message of a caller
// who cannot reach a trigger of 9.
TEST_F(HostTree, Census) {
  const std::vector<Caller> john{{"JOHN SMITH", 'T', 1001}};
  area("a", john);
  area("b", john);
  area("c", john);
  area("d", john);
  area("deleted", {{collider(), 'N', 7}, {"JOHN SMITH", 'T', 1001, true}});
  area("other", {{"JOHN SMITH", 'T', 2002}});  // his name's slots, another caller's number
  area("^p", john);
  const std::string path79 = "^C:\\" + std::string(75, 'P');
  // A line for area A with each access field.
  auto gate = [](std::initializer_list<const char*> access) {
    std::string lines;
    for (const char* a : access) lines += std::string(a) + " ^C:\\MSG\\A Gate\r\n";
    return lines;
  };

  struct Row {
    const char* label;
    char level;
    std::string gtmdir;
    int count;  // -1: the run is refused with `refusal`
    std::string refusal = "";
  };
  const Row rows[] = {
      {"no line", 'T', "", 0},
      {"no public line", 'T', "~ C:\\MSG\\A General\r\n~ %C:\\MSG\\B Private\r\n", 0},
      {"^ and < mark public areas", 'T', "~ ^C:\\MSG\\A One\r\n~ <C:\\MSG\\B Two\r\n", 2},
      {"marker anywhere in the path field", 'T', "~ C\\MSG\\^P Odd\r\n", 1},
      {"a line beginning with a blank or a vertical tab", 'T', " ~ ^C:\\MSG\\A One\r\n\v~ ^C:\\MSG\\B Two\r\n", 0},
      {"a tab before the fields", 'T', "\t~ ^C:\\MSG\\A One\r\n", 1},
      {"the same area twice", 'T', "~ ^C:\\MSG\\A One\r\n~ ^C:\\MSG\\A Again\r\n", 2},
      {"deleted record", 'T', "~ ^C:\\MSG\\DELETED Del\r\n", 0},
      {"another caller's number", 'T', "~ ^C:\\MSG\\OTHER Other\r\n", 0},
      {"gate for N: T, N and =N admit, A and =T do not", 'N', gate({"T", "A", "=N", "=T", "N"}), 3},
      {"gate for 5: =7, 9, =5 and 5 admit, 3 does not", '5', gate({"=7", "9", "3", "=5", "5"}), 4},
      // Codes are signed bytes: one above 127 is below every ASCII character.
      {"gate for T: access 0xE9 does not admit", 'T', gate({"\xE9"}), 0},
      {"gate for 0xE9: A admits, 0x80 does not", '\xE9', gate({"A", "\x80"}), 1},
      {"no path field: not the area of the line before", 'T', "~ ^C:\\MSG\\A One\r\n~\r\n", 1},
      {"no field at all", 'T', "~ ^C:\\MSG\\A One\r\n\t \r\n", 1},
      {"no third field", 'T', "~ ^C:\\MSG\\A\r\n", 1},
      {"a third field longer than 79", 'T', "~ ^C:\\MSG\\A " + std::string(120, 'r') + "\r\n", 1},
      {"the tail of a line over 99 characters", 'T',
       "~ %" + std::string(96, 'x') + "~ ^C:\\MSG\\B Tail\r\n", 1},
      {"an access field longer than 2", 'T', "~~~ ^C:\\MSG\\A One\r\n", -1,
       std::string("\nVORAN: Field 1 of line 1 of C:\\GT\\GTMDIR.BBS is longer than its 2 characters.") + BEL +
           "\n\n"},
      {"a path field longer than 79", 'T', "~ ^C:\\MSG\\A One\r\n\r\n~ " + path79 + "X Long\r\n", -1,
       std::string("\nVORAN: Field 2 of line 3 of C:\\GT\\GTMDIR.BBS is longer than its 79 characters.") + BEL +
           "\n\n"},
      // Counted by lines, not by the pieces a line over 99 characters is read in.
      {"a path field longer than 79 after a line over 99 characters", 'T',
       "~ %" + std::string(120, 'x') + "\r\n~ " + path79 + "X Long\r\n", -1,
       std::string("\nVORAN: Field 2 of line 2 of C:\\GT\\GTMDIR.BBS is longer than its 79 characters.") + BEL +
           "\n\n"},
      {"a path field of 79", 'T', "~ " + path79 + " Long\r\n", -1,
       cannot_open("C:\\" + std::string(75, 'P') + "\\\\USER_MSG.CTL")},
      {"long fields of a private line", 'T', "~~~ %" + std::string(90, 'x') + "\r\n", 0},
  };
  for (const Row& r : rows) {
    users(r.level);
    gt_file("gtmdir.bbs", r.gtmdir);
    std::string pairs = std::string("/A") + r.level + "Z";
    Outcome o = run({"/C9", pairs});
    std::string first = going("Up", r.level, 'Z');
    if (r.count < 0) {
      EXPECT_EQ(o.code, 99) << r.label;
      EXPECT_EQ(o.out, first + r.refusal) << r.label;
    } else {
      EXPECT_EQ(o.code, 0) << r.label;
      EXPECT_EQ(o.out, first + nil("JOHN SMITH", r.count)) << r.label;
    }
    expect_untouched(r.label);
  }
}

// Several nodes run for different callers at the same moment against one
// host, each from its own current directory: every run ends right, every
// record holds its new level, and the log holds each entry whole, once.
TEST_F(HostTree, SimultaneousRuns) {
  constexpr int NODES = 12;
  constexpr int TRIGGER = 2;
  std::vector<Caller> callers;
  std::vector<std::string> names;
  for (int n = 0; n < NODES; ++n) {
    names.push_back("CALLER NUMBER" + std::to_string(10 + n));
    callers.push_back({names.back(), n % 2 == 0 ? 'T' : 'N', static_cast<uint32_t>(5000 + n)});
  }
  voran_test::RawDb db = voran_test::write_users(lan(), callers);
  // Areas A1..A3; caller n has a record in the first n % 4 of them. An
  // even caller (at T) moves up with 2 or 3, an odd one (at N) down with 0
  // or 1.
  std::string gtmdir;
  for (int i = 1; i <= 3; ++i) {
    std::vector<Caller> in;
    for (int n = 0; n < NODES; ++n) {
      if (n % 4 >= i) in.push_back(callers[n]);
    }
    area("a" + std::to_string(i), in);
    gtmdir += "~ ^C:\\MSG\\A" + std::to_string(i) + " Area\r\n";
  }
  gt_file("gtmdir.bbs", gtmdir);
  std::filesystem::remove(log_path());

  std::vector<voran_test::Started> runs;
  for (int n = 0; n < NODES; ++n) {
    std::string cwd = dir.file("node" + std::to_string(n));
    std::filesystem::create_directories(cwd);
    std::string manual = "/N" + names[n];
    manual[manual.find(' ')] = '_';
    runs.push_back(voran_test::start_voran({"/C2", "/ATN", manual}, environment(), cwd));
  }
  time_t before = std::time(nullptr);
  for (voran_test::Started& s : runs) voran_test::release(s);

  std::string want_ctl = db.ctl;
  std::set<std::string> want_entries;
  for (int n = 0; n < NODES; ++n) {
    Outcome o = voran_test::finish_voran(runs[n]);
    int count = n % 4;
    char from = callers[n].level;
    bool moves = (from == 'T') == (count >= TRIGGER);
    char to = from == 'T' ? 'N' : 'T';
    EXPECT_EQ(o.code, moves ? (from == 'T' ? 1 : 2) : 0) << names[n] << ": " << o.out;
    if (!moves) continue;
    want_ctl[(n + 1) * voran_test::USER_SIZE + voran_test::USER_PRIVEL_AT] = to;
    want_entries.insert(log_entry(date_text(before), names[n], from, to, count, TRIGGER).substr(1));
  }
  EXPECT_EQ(ctl(), want_ctl);
  EXPECT_EQ(idx(), db.idx);

  std::string got = log();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got[0], '\n');
  std::multiset<std::string> entries;
  for (size_t pos = 1; pos <= got.size();) {
    size_t end = got.find('\n', pos);
    if (end == std::string::npos) end = got.size();
    entries.insert(got.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(entries, std::multiset<std::string>(want_entries.begin(), want_entries.end()));
}

}  // namespace
