// The report's prediction against what VORAN then does: on generated hosts
// (exempt callers, levels outside every pair, private and level-gated areas,
// an area that cannot be opened, deleted records, names with one hash code,
// damaged indexes, a record cut short, a name of the full 30 characters, a
// live twin that the index reaches first, area records a read does not
// reach, directory fields and lines too long, callers numbered 1..N on
// even seeds), the built voran is run for every caller in turn, on the
// host as the report saw it, and its exit code and the level it leaves in
// USER.CTL must be the ones the report predicted.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/report/report_host.h"
#include "tests/voran/subprocess.h"

namespace {

using report_test::Host;
using testing_support::read_file;
using testing_support::write_file;
using voran_test::name_hash;
using voran_test::put16;
using voran_test::RawDb;

constexpr char LEVELS[] = "TNXYBZ";  // /A pairs T/N, X/Y, B/Z; A is in none

// The host's directory: a skipped line, a private area, an area listed twice,
// level gates of every kind, and =Z's area missing (only Z callers reach it);
// a line longer than a read takes, whose rest is read as a line of its own
// (a second listing of LOW, for Y and below).
const std::string DIRECTORY =
    "Areas of the generated host\r\n"
    "T ^C:\\MSG\\GENERAL General\r\n"
    "N <C:\\MSG\\TECH Tech\r\n"
    "=X ^C:\\MSG\\XONLY Only_X\r\n"
    "Y ^C:\\MSG\\YAREA For_Y\r\n"
    "Z *C:\\MSG\\PRIVATE Private\r\n"
    "=Z ^C:\\MSG\\MISSING Missing\r\n"
    "B ^C:\\MSG\\LOW Low\r\n"
    " T ^C:\\MSG\\TECH Skipped\r\n"
    "T ^C:\\MSG\\GENERAL General_again\r\n"
    "N ^C:\\MSG\\TECH Tech" + std::string(80, ' ') + "Y ^C:\\MSG\\LOW Wrapped\r\n";
// On seed 3 a public line with a field too long, which ends every run that
// reads it: each caller's outcome is then an error, or exempt.
const char FIELD_TOO_LONG[] = "BZZ ^C:\\MSG\\LOW Low\r\n";
const std::vector<std::string> AREAS = {"GENERAL", "TECH", "XONLY", "YAREA", "PRIVATE", "LOW"};

struct Person {
  std::string first, last;
  char level;
  uint32_t number;
  std::string name() const { return first + " " + last; }
};

// Slot position of the record numbered `number` in a raw index.
size_t slot_of(const RawDb& db, uint16_t number) {
  for (size_t at = 6; at < db.idx.size(); at += 6) {
    if (static_cast<unsigned char>(db.idx[at + 4]) + 256 * static_cast<unsigned char>(db.idx[at + 5]) == number) {
      return at;
    }
  }
  return 0;
}

class GeneratedHost {
 public:
  explicit GeneratedHost(unsigned seed) : rng_(seed) {
    const char* firsts[] = {"ANN", "BOB", "CARL", "DORA", "EVE", "FRED", "GINA", "HAL", "IDA", "JOANN"};
    const char* lasts[] = {"ADAMS", "BAKER", "COLE", "DEAN", "ELLIS", "FOX", "GRAY", "HUNT"};
    const char levels[] = "TTTNNNXYBZA";
    // Numbered 1..N, the report's table by number takes its direct form.
    bool dense = seed % 2 == 0;
    for (int i = 0; i < 60; ++i) {
      Person p{firsts[pick(10)], std::string(lasts[pick(8)]) + static_cast<char>('A' + i % 26) +
                                     std::to_string(i / 26),
               levels[pick(sizeof levels - 1)], static_cast<uint32_t>(dense ? i + 1 : 1000 + i * 7)};
      people_.push_back(p);
    }
    people_[4].level = 'N';  // TECH's lost slot is his: an area his level admits
    people_[6].level = 'T';  // and YAREA's record cut short
    people_[8].first = "MAXIMILIANA";  // a name of 30 characters, the field's width
    people_[8].last = "FITZGERALDSONBERG" + std::string(1, static_cast<char>('A' + seed % 26));
    // Two callers whose names share a hash code with earlier ones.
    for (int k : {3, 11}) people_.push_back(collider(people_[k], static_cast<uint32_t>(dense ? people_.size() + 1 : 5000 + k)));
    // Three T callers whose outcome turns on one area record: the one with
    // the highest number (GENERAL, listed twice, and LOW make the 3 of
    // /C3), one whose GENERAL record lies before its empty home (LOW alone
    // counts), one whose LOW record has another name's hash code (GENERAL
    // alone counts).
    for (Person* p : {&people_.back(), &people_[13], &people_[14]}) p->level = 'T';
    write_users();
    write_areas();
    host_.directory(DIRECTORY + (seed == 3 ? FIELD_TOO_LONG : ""));
    // A line names ANN ADAMSA0 only; "SMITH" is no caller; JOANN's line
    // holds "ANN ..." inside it, and so exempts the ANN of the same surname.
    host_.exemptions("ANN ADAMSA0  sysop\r\nSMITH\r\n" + people_[5].name() + " co-sysop\r\n");
  }

  const Host& host() const { return host_; }
  const std::vector<Person>& people() const { return people_; }
  std::string user_ctl() const { return host_.c() + "/LAN/USER.CTL"; }

  // Outcome of a real run of voran for name: exit code, and the level it
  // wrote (0 when USER.CTL is as it was).
  std::pair<int, char> run_voran(const std::string& name) const {
    std::string original = read_file(user_ctl());
    size_t blank = name.find(' ');
    write_file(host_.c() + "/GT/GTUSER.BBS",
               "T " + name.substr(0, blank) + " " + name.substr(blank + 1) + " AUTH 2400 ANSI\r\n");
    std::filesystem::create_directories(host_.c() + "/node");
    voran_test::Outcome o = voran_test::run_voran(
        {"/C3", std::string("/A") + LEVELS}, {"DOS_DRIVE_C=" + host_.c(), "GTPATH=C:\\GT", "TZ=UTC"},
        host_.c() + "/node");
    std::string after = read_file(user_ctl());
    write_file(user_ctl(), original);
    char written = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] == original[i]) continue;
      EXPECT_EQ(i % voran_test::USER_SIZE, voran_test::USER_PRIVEL_AT) << name << ": a byte other than the level";
      written = after[i];
    }
    return {o.code, written};
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // Moves record n's slot from its home position to the one before, when
  // that is free (its home is then empty, and a read stops there).
  static void move_before_home(RawDb& db, uint16_t n, const std::string& name) {
    size_t at = slot_of(db, n), home = 6 * (name_hash(name) % RawDb::N + 1);
    if (at != home || home == 6 || db.idx.compare(home - 6, 6, std::string(6, '\0')) != 0) return;
    db.idx.replace(home - 6, 6, db.idx.substr(home, 6));
    db.idx.replace(home, 6, std::string(6, '\0'));
  }

  static Person collider(const Person& of, uint32_t number) {
    uint16_t h = name_hash(of.name());
    for (int n = 0;; ++n) {
      Person p{"ZED", "Q" + std::to_string(n), of.level, number};
      if (name_hash(p.name()) == h) return p;
    }
  }

  // USER.CTL: everyone live, plus a deleted record of a caller who is no
  // longer there; one caller's record is found first as a deleted one of the
  // same name; one caller's slot is lost (the index does not reach him);
  // another's name leads first to a live twin of another level and number.
  void write_users() {
    RawDb db(voran_test::USER_SIZE);
    db.add(voran_test::user_record("GONE AWAY", 'T', 999, true), "GONE AWAY");
    const Person& shadowed = people_[7];
    db.add(voran_test::user_record(shadowed.name(), 'N', shadowed.number, true), shadowed.name());
    const Person& twinned = people_[12];
    db.add(voran_test::user_record(twinned.name(), twinned.level == 'X' ? 'T' : 'X', people_[0].number),
           twinned.name());
    uint16_t lost = 0;
    for (size_t i = 0; i < people_.size(); ++i) {
      const Person& p = people_[i];
      uint16_t n = db.add(voran_test::user_record(p.name(), p.level, p.number), p.name());
      if (i == 9) lost = n;
    }
    db.idx[slot_of(db, lost) + 4] = db.idx[slot_of(db, lost) + 5] = 0;
    db.save(host_.c() + "/LAN", "USER");
  }

  // Each caller has a record in an area with odds of 1 in 2, a fifth of
  // them deleted. In GENERAL one caller's live record lies behind a deleted
  // one of his own, and another's lies one slot before its home, which is
  // empty; in TECH one live record's slot is lost; in LOW a record with one
  // caller's number but another name's hash code sits at his home slot;
  // YAREA's data file ends in the middle of its last record, one caller's.
  void write_areas() {
    for (size_t a = 0; a < AREAS.size(); ++a) {
      RawDb db(voran_test::MSG_SIZE);
      if (a == 0) {
        const Person& p = people_[2];
        db.add(voran_test::user_msg_record(p.name(), p.number, true), p.name());
        db.add(voran_test::user_msg_record(p.name(), p.number), p.name());
      }
      uint16_t lost = 0;
      const size_t last = people_.size() - 1;
      for (size_t i = 0; i < people_.size(); ++i) {
        if ((a == 3 && (i == 6 || i == 13 || i == 14)) || (a == 5 && i == 14)) continue;
        bool placed = (a == 1 && i == 4) || ((a == 0 || a == 5) && (i == 13 || i == last)) || (a == 0 && i == 14);
        if (pick(2) == 0 && !placed) continue;
        uint16_t n = db.add(voran_test::user_msg_record(people_[i].name(), people_[i].number, pick(5) == 0 && !placed),
                            people_[i].name());
        if (a == 1 && i == 4) lost = n;
        if (a == 0 && i == 13) move_before_home(db, n, people_[i].name());
      }
      if (lost != 0) db.idx[slot_of(db, lost) + 4] = db.idx[slot_of(db, lost) + 5] = 0;
      if (a == 5) {
        const Person& p = people_[14];
        uint16_t n = db.add(voran_test::user_msg_record(p.name(), p.number), p.name());
        put16(db.idx, slot_of(db, n) + 2, static_cast<uint16_t>(name_hash(p.name()) + 1));
      }
      if (a == 3) {
        db.add(voran_test::user_msg_record(people_[6].name(), people_[6].number), people_[6].name());
        db.ctl.resize(db.ctl.size() - 5);
      }
      std::filesystem::create_directories(host_.area_dir(AREAS[a]));
      db.save(host_.area_dir(AREAS[a]), "USER_MSG");
    }
  }

  std::mt19937 rng_;
  Host host_;
  std::vector<Person> people_;
};

class PredictionTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(PredictionTest, EveryCallersRunDoesWhatTheReportSaid) {
  GeneratedHost g(GetParam());
  nlohmann::json report;
  {
    testing_support::FakeEnv env;
    report_test::Result r = report_test::run_report(env, g.host(), {"/C3", std::string("/A") + LEVELS, "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    report = nlohmann::json::parse(r.out);
  }
  // Deleted records are no callers; the live twin is one of its own.
  ASSERT_EQ(report["callers"].size(), g.people().size() + 1);
  std::set<std::string> outcomes;
  for (const auto& c : report["callers"]) {
    std::string name = c["name"];
    auto [code, written] = g.run_voran(name);
    SCOPED_TRACE(name + " (" + c.dump() + ")");
    EXPECT_EQ(code, c["exit"].get<int>());
    if (c["new_level"].is_null()) {
      EXPECT_EQ(written, 0);
    } else {
      EXPECT_EQ(std::string(1, written), c["new_level"].get<std::string>());
    }
    outcomes.insert(c["outcome"].get<std::string>());
  }
  // The host holds every kind of outcome, so that none of them went untried.
  if (GetParam() == 3) {
    EXPECT_EQ(outcomes, (std::set<std::string>{"exempt", "error"}));
  } else {
    EXPECT_EQ(outcomes, (std::set<std::string>{"up", "down", "unchanged", "exempt", "error"}));
  }
  // Each kind of damage is named: the lost, shadowed and twinned caller
  // records, the live area record behind a deleted one, and the lost area
  // slot.
  std::string warnings = report["warnings"].dump();
  EXPECT_NE(warnings.find("USER.CTL: for 3 live caller record(s)"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("GENERAL\\\\USER_MSG.CTL"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("TECH\\\\USER_MSG.CTL"), std::string::npos) << warnings;
  for (const auto& c : report["callers"]) {
    if (c["name"] == g.people()[6].name()) {
      EXPECT_EQ(c["note"], "C:\\MSG\\YAREA\\\\USER_MSG.CTL cannot be read: a record cut short (line 5 of C:\\GT\\GTMDIR.BBS)");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PredictionTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
