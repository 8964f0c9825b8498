#include "voran/report/predict.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "dos/dos.h"
#include "dram/open.h"
#include "voran/census.h"
#include "voran/explain.h"
#include "voran/host.h"
#include "voran/run.h"
#include "voran/state.h"
#include "voran/report/slices.h"
#include "voran/report/snapshot.h"

namespace voran_report {

namespace {

constexpr size_t NAME_MAX = sizeof voran::TOTNAME - 1;
constexpr int16_t USER_SIZE = sizeof(dram::USER_RECORD);
constexpr int16_t MSG_SIZE = sizeof(dram::USER_MSG_RECORD);

// VORAN's console while its own steps run for the report: what they print
// is kept, to be told as the report's message.
class Captured : public dos::EnvWrapper {
 public:
  Captured() : dos::EnvWrapper(dos::env()) { dos::set_env(this); }
  ~Captured() override { dos::set_env(target()); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  void write_stdout(const char* data, size_t n) override { text.append(data, n); }
  // The host path and cause VORAN gives on standard error after a file error.
  void write_console(const char* data, size_t n) override { console.append(data, n); }

  // The first line of what was printed, with the host file behind it when
  // VORAN named one.
  std::string message() const {
    std::string line = first_line();
    if (!console.empty()) line += " (" + console.substr(0, console.find('\n')) + ")";
    return line;
  }

  // The first line of what was printed, without VORAN's tag and bell.
  std::string first_line() const {
    std::string line;
    size_t start = text.find_first_not_of(" \n");
    if (start != std::string::npos) line = text.substr(start, text.find('\n', start) - start);
    line.erase(std::remove(line.begin(), line.end(), voran::BEL), line.end());
    if (line.rfind("VORAN: ", 0) == 0) line.erase(0, 7);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }

  std::string text;
  std::string console;
};

bool fail(ReportError* error, int status, const std::string& message) {
  error->status = status;
  error->message = message;
  return false;
}

// The options and the host's directories, through VORAN's own steps.
bool take_host(const Request& request, Prediction* p, ReportError* error) {
  Captured console;
  voran::reset_state();
  std::vector<const char*> argv{"voran"};
  for (const std::string& o : request.voran_options) argv.push_back(o.c_str());
  try {
    voran::PROCESS_COMMAND_LINE(static_cast<int>(argv.size()), argv.data());
  } catch (const voran::RunEnd&) {
    return fail(error, 2, console.first_line());
  }
  if (!console.text.empty()) return fail(error, 2, console.first_line());  // invalid option: VORAN's help
  if (voran::PARM_N != 0) return fail(error, 2, "/N names one caller; the report covers every caller");
  if (voran::PARM_A == 0) return fail(error, 2, "/Axy is needed: the level pairs VORAN moves callers within");
  if (voran::PARM_C == 0 && request.sweep_from == 0) return fail(error, 2, "/Cn (or --sweep) is needed");
  try {
    voran::take_gtpath();
    voran::CnfReadOnce cnf;  // the three lookups read GT.CNF once
    voran::find_lan_path();
    voran::find_log_path();
    p->board = voran::cnf_entry_value(voran::SCAN_CNF_FOR("BN"));
  } catch (const voran::RunEnd&) {
    return fail(error, 3, "every run of VORAN would stop here: " + console.message());
  }
  while (!p->board.empty() && p->board.back() == ' ') p->board.pop_back();
  p->gtpath = voran::GTPATH;
  p->lanpath = voran::LANPATH;
  p->trigger = voran::PARM_C != 0 ? voran::PARM_C_COUNT : 0;
  p->levels = voran::FORCE_LEVELS;
  p->sweep_from = request.sweep_from;
  p->sweep_to = request.sweep_to;
  return true;
}

using Piece = std::array<char, sizeof voran::LINE>;

// VORAN.CTL's pieces as the exemption search reads them; none without one.
std::vector<Piece> read_exemptions() {
  std::vector<Piece> pieces;
  voran::set_joined(voran::VORAN, voran::GTPATH, "VORAN.CTL");
  dos::TextFile* f = dos::text_open(voran::VORAN);
  if (f == nullptr) return pieces;
  Piece piece;
  while (dos::text_gets(f, piece.data(), static_cast<int>(piece.size()))) pieces.push_back(piece);
  dos::text_close(f);
  return pieces;
}

struct DirectoryLine {
  voran::AreaLine area;
  int line_no = 0;
  int area_index = -1;  // into Census::areas, for a public line some judged level admits
  int row = -1;         // into Prediction::areas, for a public line
};

// GTMDIR.BBS's public and faulty lines, in file order. False when it cannot
// be opened.
bool read_directory(std::vector<DirectoryLine>* lines) {
  voran::set_joined(voran::GTMDIR, voran::GTPATH, "GTMDIR.BBS");
  dos::TextFile* f = dos::text_open(voran::GTMDIR);
  if (f == nullptr) return false;
  voran::AreaDirectory directory{f};
  char piece[sizeof voran::LINE];
  while (directory.next(piece)) {
    DirectoryLine line{voran::read_area_line(piece), directory.line_no};
    if (line.area.kind != voran::AreaLine::SKIPPED) lines->push_back(line);
  }
  dos::text_close(f);
  return true;
}

std::string user_ctl_name() { return std::string(voran::LANPATH) + "\\USER.CTL"; }

// Why a database could not be read under the engine's lock.
std::string not_locked(const std::string& name, const Snapshot& snap) {
  if (snap.lock_error == dos::ERR_LOCKED) return name + " stays locked by another process; try again later";
  return name + " cannot be locked for reading: " + dos::error_text(snap.lock_error);
}

// The system's error when this user cannot open the file for reading and
// writing, as VORAN's engine opens every database it reads; ERR_NONE when
// it can. Asked of the file's access rights, and where they do not grant
// it surely, of an open (closed again at once, unwritten), whose error is
// the one VORAN would meet.
int write_refusal(const std::string& name) {
  if (dos::write_permitted(name.c_str())) return dos::ERR_NONE;
  dos::Handle h = dos::open(name.c_str(), dram::O_MODE(dos::OPEN_READWRITE));
  if (h <= 0) return dos::last_error();
  dos::close(h);
  return dos::ERR_NONE;
}

// The pair's first file this user cannot open to write, with the cause in
// *cause; empty when it can open both.
std::string unwritable(const Snapshot& snap, std::string* cause) {
  for (const std::string* name : {&snap.data_name, &snap.index_name}) {
    int err = write_refusal(*name);
    if (err == dos::ERR_NONE) continue;
    *cause = dos::error_text(err);
    return *name;
  }
  return "";
}

// What the engine's checker finds in a database the report read, as a
// warning naming `dram check`; empty when it finds nothing.
std::string checker_warning(const Snapshot& snap, int16_t keytype) {
  dram::CHECK_REPORT report;
  check_snapshot(snap, keytype, &report);
  if (report.faults.empty()) return "";
  std::vector<std::string> kinds;
  for (const dram::CHECK_FAULT& f : report.faults) {
    std::string kind = dram::FAULT_NAME(f.kind);
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  std::string listed;
  for (size_t i = 0; i < kinds.size(); ++i) listed += (i > 0 ? ", " : "") + kinds[i];
  std::string base = snap.data_name.substr(0, snap.data_name.size() - 4);  // without .CTL
  return snap.data_name + ": dram check finds " + std::to_string(report.faults.size()) + " fault(s) in it (" + listed +
         "); what VORAN reads there may not be what its records say (dram check '" + base + "' names them)";
}

// USER.CTL as VORAN would meet it: writable, and sound by the checker.
void warn_of_users(const Snapshot& users, Prediction* p) {
  std::string cause;
  std::string refused = unwritable(users, &cause);
  if (!refused.empty()) {
    p->warnings.push_back(refused + " cannot be opened for writing by this user (" + cause +
                          "): VORAN run as this user would stop with exit 99 for every caller, as its engine opens "
                          "USER.CTL and USER.IDX to write");
  }
  std::string faults = checker_warning(users, dram::KEY_USER);
  if (!faults.empty()) p->warnings.push_back(faults);
}

// A level as a note shows it: the character, or its code when it is none
// that prints.
std::string shown_level(char level) {
  if (level > ' ' && level < 127) return std::string(1, level);
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(level));
  return code;
}

// Days from 1 January 1970 to a day of the proleptic Gregorian calendar.
int64_t days_from_civil(int year, int month, int day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The caller's last call as the record holds it (USER_LAST_DATE, MM-DD-YY),
// when it holds a date, and the days from it to the report's day; a
// two-digit year is taken as the latest year with those digits not after
// the report's year.
void set_last_call(CallerPrediction* c, const char (&date)[9], const dos::LocalTime& today) {
  auto digits = [&](int at) {
    bool both = date[at] >= '0' && date[at] <= '9' && date[at + 1] >= '0' && date[at + 1] <= '9';
    return both ? (date[at] - '0') * 10 + (date[at + 1] - '0') : -1;
  };
  int month = digits(0), day = digits(3), yy = digits(6);
  if (date[2] != '-' || date[5] != '-' || date[8] != '\0' || month < 1 || month > 12 || day < 1 || yy < 0) return;
  int this_year = 1900 + today.year;
  int year = this_year - (this_year % 100 - yy + 100) % 100;
  int64_t when = days_from_civil(year, month, day);
  if (when >= days_from_civil(month == 12 ? year + 1 : year, month % 12 + 1, 1)) return;  // no such day
  c->last_call.assign(date, 8);
  int64_t since = days_from_civil(this_year, today.mon + 1, today.mday) - when;
  if (since >= 0) c->days_since = static_cast<int>(since);
}

void set_error(CallerPrediction* c, const std::string& why) {
  c->outcome = Outcome::ERROR;
  c->exit_code = 99;
  c->note = why;
}

// Up to a few texts (names of callers, of files), for a warning.
std::string some_texts(const std::vector<std::string>& texts) {
  std::string text;
  for (size_t i = 0; i < texts.size() && i < 3; ++i) text += (i > 0 ? ", " : "") + texts[i];
  if (texts.size() > 3) text += ", ...";
  return text;
}

std::string some_names(const std::vector<const CallerPrediction*>& callers) {
  std::vector<std::string> names;  // the first four: some_texts shows three, and ", ..." for more
  for (size_t i = 0; i < callers.size() && i < 4; ++i) names.push_back(callers[i]->name);
  return some_texts(names);
}

// The first pass of VORAN for each live caller record, up to the census.
void first_pass(const Snapshot& users, const std::vector<Piece>& exemptions, Prediction* p) {
  const dos::LocalTime today = dos::local_time(p->time);
  std::vector<size_t> elsewhere;
  std::vector<Piece> pieces = exemptions;
  p->callers.reserve(users.record_count());
  for (uint32_t r = 1; r < users.record_count(); ++r) {
    dram::USER_RECORD rec;
    std::memcpy(&rec, users.record(r), sizeof rec);
    if (rec.USER_DELETED != 0) continue;
    CallerPrediction c;
    c.name.assign(rec.USER_NAME, strnlen(rec.USER_NAME, sizeof rec.USER_NAME));
    c.record = r;
    c.number = rec.USER_CALLER_NO;
    c.level = rec.USER_PRIVEL;
    set_last_call(&c, rec.USER_LAST_DATE, today);
    if (c.name.size() > NAME_MAX) {
      set_error(&c, "the name is longer than " + std::to_string(NAME_MAX) + " characters");
      p->callers.push_back(c);
      continue;
    }
    // GTUSER.BBS gives the name as its two words (first, last); a name of
    // another shape reaches VORAN as some other name.
    if (std::count(c.name.begin(), c.name.end(), ' ') != 1) {
      c.note = "VORAN takes a name from GTUSER.BBS as two words; this one is not";
    }
    c.exempt = std::any_of(pieces.begin(), pieces.end(),
                           [&](Piece& piece) { return voran::exemption_names(piece.data(), c.name.c_str()); });
    if (c.exempt) {
      c.outcome = Outcome::EXEMPT;
      p->callers.push_back(c);
      continue;
    }
    std::string upper;
    c.hash = name_hash(c.name, &upper);
    uint32_t found = 0;
    int16_t status = find_name(users, c.hash, upper.c_str(), &found);
    if (status != 0) {
      set_error(&c, status == dram::DRAM_IO_ERROR ? "the keyed read of this name meets a record cut short"
                    : status < 0                  ? "USER.IDX does not lead to this name (VORAN: \"not in USER.CTL\")"
                                                  : "the keyed read of this name finds a deleted record");
    } else {
      if (found != r) {
        dram::USER_RECORD other;
        std::memcpy(&other, users.record(found), sizeof other);
        c.number = other.USER_CALLER_NO;
        c.level = other.USER_PRIVEL;
        c.note = "the keyed read of this name finds record " + std::to_string(found) + ", not this one";
      }
      c.move = voran::find_move(voran::FORCE_LEVELS, c.level);
      if (c.move.place == nullptr) set_error(&c, "level " + shown_level(c.level) + " is not in /A");
      else c.judged = true;
    }
    p->callers.push_back(c);
    if (status != 0 || found != r) elsewhere.push_back(p->callers.size() - 1);
  }
  if (!elsewhere.empty()) {
    std::vector<const CallerPrediction*> named;
    for (size_t i : elsewhere) named.push_back(&p->callers[i]);
    p->warnings.push_back(user_ctl_name() + ": for " + std::to_string(elsewhere.size()) +
                          " live caller record(s) USER.IDX leads elsewhere (" + some_names(named) +
                          "); the report follows the index, as VORAN does (dram check tells more)");
  }
}

// One area database, read once.
struct Area {
  std::string directory;  // MSG_BASE
  Snapshot::Status status = Snapshot::UNUSABLE;
  int live_records = 0;
  std::vector<int> hits;  // callers whose keyed read finds a live record here
  std::vector<int> unreadable;  // callers whose keyed read here fails (a record cut short)
  std::vector<int> data_only;  // callers the data file holds live and the index does not lead to
  std::vector<int> index_only;  // and the other way round
};

// What reading an area tells the report besides its Area: the user's
// write refusal of one of its files ("name: cause") and the checker's
// warning, each empty where there is none; where its database stayed
// locked, why the report ends.
struct AreaNotes {
  std::string unwritable;
  std::string faults;
  std::string busy;
};

// An area's reading as bytes, from a child to its parent.
struct Wire {
  std::string bytes;
  void put(int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void put(const std::string& text) {
    put(static_cast<int32_t>(text.size()));
    bytes += text;
  }
  void put(const std::vector<int>& list) {
    put(static_cast<int32_t>(list.size()));
    for (int v : list) put(static_cast<int32_t>(v));
  }
};

// Reads them back; whole() is false for anything a Wire did not write.
struct WireReader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  bool more() const { return ok && at < bytes.size(); }
  bool whole() const { return ok && at == bytes.size(); }
  int32_t get() {
    int32_t v = 0;
    if (bytes.size() - at < sizeof v) ok = false;
    if (!ok) return 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  // A count of items of at least `least` bytes each, that the bytes left can hold.
  size_t count(size_t least) {
    int32_t n = get();
    if (n < 0 || static_cast<size_t>(n) * least > bytes.size() - at) ok = false;
    return ok ? static_cast<size_t>(n) : 0;
  }
  void get(std::string* text) {
    size_t n = count(1);
    text->assign(bytes, at, n);
    at += n;
  }
  void get(std::vector<int>* list) {
    size_t n = count(sizeof(int32_t));
    list->clear();
    for (size_t i = 0; i < n; ++i) list->push_back(get());
  }
};

// What the census looks up of a judged caller, kept small and together:
// it looks up the number of every record of every area.
struct Key {
  uint32_t number = 0;
  dram::INTEGER hash = 0;
  dram::INTEGER sequence_size = 0;  // the table size that sequence is for
  Sequence sequence;
  int next = -1;  // the next caller with the same number
  // What the area at hand (its stamp, mark >> 2) knows of the caller: looked
  // up, LIVE (its keyed read found a live record), TAKEN (the data file's
  // live record of it was met).
  int mark = 0;
  static constexpr int LIVE = 1, TAKEN = 2;
  bool in(int stamp) const { return mark >> 2 == stamp; }
};

// The judged callers by caller number: the chains' first callers in a
// table indexed by the number where the numbers are dense (a host numbers
// its callers in turn), else in a flat hash table, one probe as a rule.
class KeysByNumber {
 public:
  void build(std::vector<Key>* keys, const std::vector<int>& judged) {
    uint32_t most = 0;
    for (int c : judged) most = std::max(most, (*keys)[c].number);
    direct_ = most / 4 <= judged.size();
    size_t size = 16;
    if (direct_) {
      size = static_cast<size_t>(most) + 1;
    } else {
      while (size < judged.size() + judged.size() / 2) size *= 2;
    }
    mask_ = size - 1;
    table_.assign(size, Entry{});
    for (int c : judged) {
      Key& key = (*keys)[c];
      Entry& e = table_[place(key.number)];
      e.number = key.number;
      key.next = e.first;
      e.first = c;
    }
  }
  // The first caller with the number (then Key::next), -1 for none.
  int first(uint32_t number) const {
    if (direct_) return number < table_.size() ? table_[number].first : -1;
    return table_[place(number)].first;
  }

 private:
  struct Entry {
    uint32_t number = 0;
    int first = -1;
  };
  size_t place(uint32_t number) const {
    if (direct_) return number;
    size_t at = (number * 0x9E3779B1u) & mask_;
    while (table_[at].first >= 0 && table_[at].number != number) at = (at + 1) & mask_;
    return at;
  }
  bool direct_ = false;
  size_t mask_ = 0;
  std::vector<Entry> table_;
};

// An area's reading, as its child hands it over, and taken back (the
// directory is the parent's already).
void put_area(const Area& area, const AreaNotes& notes, Wire* wire) {
  wire->put(static_cast<int32_t>(area.status));
  wire->put(area.live_records);
  for (const std::vector<int>* list : {&area.hits, &area.unreadable, &area.data_only, &area.index_only}) wire->put(*list);
  for (const std::string* text : {&notes.unwritable, &notes.faults, &notes.busy}) wire->put(*text);
}

void get_area(WireReader* in, Area* area, AreaNotes* notes) {
  int32_t status = in->get();
  if (status < Snapshot::READ || status > Snapshot::READ_FAILED) in->ok = false;
  area->status = static_cast<Snapshot::Status>(status);
  area->live_records = in->get();
  for (std::vector<int>* list : {&area->hits, &area->unreadable, &area->data_only, &area->index_only}) in->get(list);
  for (std::string* text : {&notes->unwritable, &notes->faults, &notes->busy}) in->get(text);
}

// The census over every area at once.
class Census {
 public:
  Census(Prediction* p, std::vector<DirectoryLine>* lines, bool progress)
      : p_(p), lines_(lines), progress_(progress) {}

  bool run(ReportError* error);

 private:
  int level_row(char level) const { return rows_.at(level); }
  int row_of(int caller) const { return row_[caller]; }
  void plan();
  bool read_areas(ReportError* error);
  AreaNotes read_area(size_t a);
  bool take_area(size_t a, const AreaNotes& notes, ReportError* error);
  std::vector<std::optional<AreaNotes>> read_ahead();
  void count(int a, const Snapshot& snap);
  void count_sound(int a, const Snapshot& snap);
  void judge();
  void warn_differences();
  void fill_rows();
  static bool reaches(const DirectoryLine& line, char level);
  static std::string where(const DirectoryLine& line);
  std::string line_problem(const DirectoryLine& line) const;

  Prediction* p_;
  std::vector<DirectoryLine>* lines_;
  bool progress_;
  std::vector<int> judged_;                      // callers that reach the census
  std::map<char, int> rows_;                     // their levels
  std::vector<int> row_;                         // per judged caller, its level's row
  std::vector<std::vector<int>> admitted_;       // [row][area]: admitting lines
  std::vector<Area> areas_;
  std::vector<Key> keys_;                        // per caller
  KeysByNumber by_number_;
  std::vector<int> head_;                        // per record of the area at hand: by_number_.first of its number
  std::vector<std::pair<dram::INTEGER, int>> by_hash_;  // (name's hash code, caller)
  std::vector<std::string> unwritable_;          // areas this user cannot open to write, with the cause
};

// Which areas the judged callers' levels admit, and how often each.
void Census::plan() {
  for (size_t i = 0; i < p_->callers.size(); ++i) {
    const CallerPrediction& c = p_->callers[i];
    if (!c.judged) continue;
    judged_.push_back(static_cast<int>(i));
    rows_.emplace(c.level, static_cast<int>(rows_.size()));
    by_hash_.emplace_back(c.hash, static_cast<int>(i));
  }
  keys_.resize(p_->callers.size());
  row_.assign(p_->callers.size(), -1);
  for (int c : judged_) {
    row_[c] = level_row(p_->callers[c].level);
    keys_[c].number = p_->callers[c].number;
    keys_[c].hash = p_->callers[c].hash;
  }
  by_number_.build(&keys_, judged_);
  std::sort(by_hash_.begin(), by_hash_.end());
  std::map<std::string, int> area_of;
  for (DirectoryLine& line : *lines_) {
    if (line.area.kind != voran::AreaLine::PUBLIC_AREA) continue;
    ++p_->public_lines;
    line.row = static_cast<int>(p_->areas.size());
    AreaRow& row = p_->areas.emplace_back();
    row.title = line.area.rest;
    row.directory = line.area.directory;
    row.access = line.area.access;
    for (const auto& [level, r] : rows_) {
      if (voran::area_admits(line.area.access, level)) row.levels += level;
    }
    bool needed = std::any_of(rows_.begin(), rows_.end(),
                              [&](const auto& row) { return voran::area_admits(line.area.access, row.first); });
    if (!needed) continue;
    auto [it, fresh] = area_of.emplace(line.area.directory, static_cast<int>(areas_.size()));
    if (fresh) {
      areas_.emplace_back();
      areas_.back().directory = line.area.directory;
    }
    line.area_index = it->second;
  }
  admitted_.assign(rows_.size(), std::vector<int>(areas_.size(), 0));
  for (const DirectoryLine& line : *lines_) {
    if (line.area_index < 0) continue;
    for (const auto& [level, row] : rows_) {
      if (voran::area_admits(line.area.access, level)) ++admitted_[row][line.area_index];
    }
  }
}

// The callers of an area's keys: the index's view, then the data file's.
void Census::count(int a, const Snapshot& snap) {
  Area& area = areas_[a];
  int stamp = a + 1;
  // The callers of each record's number, looked up once for both views, in
  // a loop of its own so that the look-ups overlap in the memory system.
  head_.resize(snap.record_count());
  for (uint32_t n = 1; n < snap.record_count(); ++n) {
    dram::USER_MSG_RECORD r;
    std::memcpy(&r, snap.record(n), sizeof r);
    head_[n] = by_number_.first(r.USER_MSG_CALLER_NO);
    if (head_[n] >= 0) __builtin_prefetch(&keys_[head_[n]]);
  }
  // The keyed read of caller c, once per area. Met at slot s, whose whole
  // record rec holds the caller's number under the caller's hash code: when
  // s is the home of the code's sequence, the read's first probe finds it.
  auto look_up = [&](int c, dram::INTEGER s, const unsigned char* rec) {
    Key& key = keys_[c];
    if (key.in(stamp)) return;
    key.mark = stamp << 2;
    if (key.sequence_size != snap.table_size) {
      key.sequence = sequence_of(key.hash, snap.table_size);
      key.sequence_size = snap.table_size;
    }
    int16_t status = rec != nullptr && key.sequence.home + 1u == s
                         ? static_cast<int16_t>(rec[0])
                         : find_number(snap, key.hash, key.sequence, key.number);
    if (status == dram::DRAM_IO_ERROR) area.unreadable.push_back(c);
    if (status != 0) return;
    key.mark |= Key::LIVE;
    area.hits.push_back(c);
  };
  for (dram::INTEGER s = 1; s <= snap.table_size; ++s) {
    const dram::IDX_RECORD slot = snap.slot(s);
    if (slot.HASH_PTR == 0) continue;
    const unsigned char* rec = snap.record(slot.HASH_PTR);
    if (rec == nullptr) {
      // A record cut short by the end of the file fails the read of every
      // caller whose search meets it: those with the slot's hash code.
      if (static_cast<size_t>(slot.HASH_PTR) * static_cast<size_t>(snap.record_size) >= snap.data_size()) continue;
      auto [from, to] = std::equal_range(by_hash_.begin(), by_hash_.end(), std::make_pair(slot.HASH_CODE, -1),
                                         [](const auto& x, const auto& y) { return x.first < y.first; });
      for (auto it = from; it != to; ++it) look_up(it->second, s, nullptr);
      continue;
    }
    for (int c = head_[slot.HASH_PTR]; c >= 0; c = keys_[c].next) {
      if (keys_[c].hash == slot.HASH_CODE) look_up(c, s, rec);
    }
  }
  // The data file's live records: which of them the index did not lead to.
  for (uint32_t n = 1; n < snap.record_count(); ++n) {
    dram::USER_MSG_RECORD r;
    std::memcpy(&r, snap.record(n), sizeof r);
    if (r.USER_MSG_DELETED != 0) continue;
    ++area.live_records;
    for (int c = head_[n]; c >= 0; c = keys_[c].next) {
      Key& key = keys_[c];
      if (key.hash != r.USER_MSG_HASH_CODE || (key.in(stamp) && (key.mark & Key::TAKEN) != 0)) continue;
      if (!key.in(stamp) || (key.mark & Key::LIVE) == 0) area.data_only.push_back(c);
      key.mark = key.in(stamp) ? key.mark | Key::TAKEN : stamp << 2 | Key::TAKEN;
    }
  }
  for (int c : area.hits) {
    if ((keys_[c].mark & Key::TAKEN) == 0) area.index_only.push_back(c);
  }
}

// The callers of an area the checker finds sound, from its data file alone.
// There the keyed read of a key finds the live record of that key wherever
// the data file holds one, and nothing live elsewhere: each record has one
// slot, with the record's delete flag and stored hash code, that a read of
// its key comes to (no empty slot before it, nor a deleted record of the
// key), no live record shares its key with another, and no record is cut
// short. So a caller counts the area where a live record holds its number
// under its hash code, and the index and the data file cannot disagree.
void Census::count_sound(int a, const Snapshot& snap) {
  Area& area = areas_[a];
  for (uint32_t n = 1; n < snap.record_count(); ++n) {
    dram::USER_MSG_RECORD r;
    std::memcpy(&r, snap.record(n), sizeof r);
    if (r.USER_MSG_DELETED != 0) continue;
    ++area.live_records;
    for (int c = by_number_.first(r.USER_MSG_CALLER_NO); c >= 0; c = keys_[c].next) {
      if (keys_[c].hash == r.USER_MSG_HASH_CODE) area.hits.push_back(c);
    }
  }
}

// An area read: its database under the engine's locks, then the checker
// over the bytes read (first, while they are in the cache), then its
// callers counted.
AreaNotes Census::read_area(size_t a) {
  AreaNotes notes;
  Snapshot snap;
  areas_[a].status = take_snapshot(areas_[a].directory.c_str(), "USER_MSG", MSG_SIZE, &snap);
  if (areas_[a].status == Snapshot::BUSY) notes.busy = not_locked(snap.data_name, snap);
  if (areas_[a].status != Snapshot::READ) return notes;
  std::string cause;
  std::string refused = unwritable(snap, &cause);
  if (!refused.empty()) notes.unwritable = refused + ": " + cause;
  notes.faults = checker_warning(snap, dram::KEY_USER_MSG);
  if (notes.faults.empty()) count_sound(static_cast<int>(a), snap);
  else count(static_cast<int>(a), snap);
  return notes;
}

// An area's reading taken into the report, in file order: false (the
// report ends) where its database stayed locked.
bool Census::take_area(size_t a, const AreaNotes& notes, ReportError* error) {
  if (areas_[a].status == Snapshot::BUSY) {
    if (progress_) dos::console_print("\n");
    return fail(error, 3, notes.busy);
  }
  if (areas_[a].status == Snapshot::READ) ++p_->areas_read;
  if (!notes.unwritable.empty()) unwritable_.push_back(notes.unwritable);
  if (!notes.faults.empty()) p_->warnings.push_back(notes.faults);
  return true;
}

bool Census::read_areas(ReportError* error) {
  std::vector<std::optional<AreaNotes>> ahead = read_ahead();
  for (size_t a = 0; a < areas_.size(); ++a) {
    if (progress_) dos::console_print("\rvoran-report: area %zu of %zu", a + 1, areas_.size());
    if (!take_area(a, ahead[a] ? *ahead[a] : read_area(a), error)) return false;
  }
  if (progress_ && !areas_.empty()) dos::console_print("\n");
  if (!unwritable_.empty()) {
    p_->warnings.push_back(std::to_string(unwritable_.size()) +
                           " area database(s) cannot be opened for writing by this user (" + some_texts(unwritable_) +
                           "): VORAN run as this user would stop with exit 99 for every caller whose level admits "
                           "one of them, as its engine opens them to write");
  }
  return true;
}

// Where the areas lie on a mount whose round trips are worth overlapping
// (dos::reads_side_by_side), they are read sooner side by side, each slice
// in a child (slices.h) that reads its areas as read_area does here, each
// open its own point of freshness, made after the run began: each area is
// as fresh, and as whole under its locks, as one read here then. A child
// stops at an area whose database stays locked, as the report does. The
// notes of every area a child read, in order; none for the areas to read
// here (no child, or one that did not end well: they are read here again,
// so the report is the one a single process makes). No lock is held while
// the children run: a child's end closes the descriptors it inherited, and
// a FUSE client may take that close for the release of locks held through
// them.
std::vector<std::optional<AreaNotes>> Census::read_ahead() {
  std::vector<std::optional<AreaNotes>> ahead(areas_.size());
  if (areas_.size() < 2 || !dos::reads_side_by_side(voran::GTMDIR)) return ahead;
  auto work = [this](size_t first, size_t end) {
    Wire wire;
    for (size_t a = first; a < end; ++a) {
      AreaNotes notes = read_area(a);
      put_area(areas_[a], notes, &wire);
      if (areas_[a].status == Snapshot::BUSY) break;
    }
    return wire.bytes;
  };
  for (const Slice& slice : in_children(areas_.size(), work)) {
    if (!slice.bytes) continue;
    WireReader in{*slice.bytes};
    std::vector<std::pair<Area, AreaNotes>> got;
    for (size_t a = slice.first; a < slice.end && in.more(); ++a) {
      got.emplace_back(areas_[a], AreaNotes{});
      get_area(&in, &got.back().first, &got.back().second);
    }
    if (!in.whole()) continue;  // not what a child writes: read here
    for (size_t i = 0; i < got.size(); ++i) {
      areas_[slice.first + i] = std::move(got[i].first);
      ahead[slice.first + i] = std::move(got[i].second);
    }
  }
  return ahead;
}

// Whether a run at level reads the line: a faulty line stops every run, a
// public line is read where its access field admits the level.
bool Census::reaches(const DirectoryLine& line, char level) {
  return line.area.kind == voran::AreaLine::FIELD_TOO_LONG ||
         (line.area_index >= 0 && voran::area_admits(line.area.access, level));
}

std::string Census::where(const DirectoryLine& line) {
  return "line " + std::to_string(line.line_no) + " of " + voran::GTMDIR;
}

// Why VORAN stops at a line it reads, for every caller; empty when it does not.
std::string Census::line_problem(const DirectoryLine& line) const {
  const std::string where = Census::where(line);
  if (line.area.kind == voran::AreaLine::FIELD_TOO_LONG) {
    return where + ": field " + std::to_string(line.area.long_field) + " is longer than its " +
           std::to_string(line.area.long_width) + " characters";
  }
  const Area& area = areas_[line.area_index];
  std::string name = area.directory + "\\USER_MSG.CTL";
  if (area.status == Snapshot::UNUSABLE) return name + " cannot be opened (" + where + ")";
  if (area.status == Snapshot::READ_FAILED) return name + " cannot be read (" + where + ")";
  return "";
}

// Each judged caller's count, or the line its run would stop at: the first
// line its level reaches that stops every run there, or one whose area the
// caller's own keyed read cannot read.
void Census::judge() {
  std::vector<size_t> stop(rows_.size(), lines_->size());
  for (const auto& [level, row] : rows_) {
    for (size_t i = 0; i < lines_->size() && stop[row] == lines_->size(); ++i) {
      if (reaches(lines_->at(i), level) && !line_problem(lines_->at(i)).empty()) stop[row] = i;
    }
  }
  std::vector<size_t> own_stop(p_->callers.size(), lines_->size());
  for (size_t a = 0; a < areas_.size(); ++a) {
    for (int c : areas_[a].unreadable) {
      char level = p_->callers[c].level;
      for (size_t i = 0; i < stop[level_row(level)] && i < own_stop[c]; ++i) {
        if (lines_->at(i).area_index == static_cast<int>(a) && reaches(lines_->at(i), level)) own_stop[c] = i;
      }
    }
  }
  std::vector<int> count(p_->callers.size(), 0);
  for (size_t a = 0; a < areas_.size(); ++a) {
    for (int c : areas_[a].hits) count[c] += admitted_[row_of(c)][a];
  }
  for (int c : judged_) {
    CallerPrediction& caller = p_->callers[c];
    size_t at = stop[level_row(caller.level)];
    if (own_stop[c] < at) {
      const DirectoryLine& line = lines_->at(own_stop[c]);
      caller.judged = false;
      set_error(&caller, areas_[line.area_index].directory + "\\USER_MSG.CTL cannot be read: a record cut short (" +
                             where(line) + ")");
    } else if (at < lines_->size()) {
      caller.judged = false;
      set_error(&caller, line_problem(lines_->at(at)));
    } else {
      caller.areas = std::min(count[c], static_cast<int>(INT16_MAX));  // VORAN's count stops there
    }
  }
  warn_differences();
  fill_rows();
}

// Each public line's row: its area's figures, and the callers it counts for.
void Census::fill_rows() {
  // Per caller, its level's row while it is judged, else -1: one small
  // array for the look at every hit of every area.
  std::vector<int> judged_row(p_->callers.size(), -1);
  for (int c : judged_) {
    if (p_->callers[c].judged) judged_row[c] = row_of(c);
  }
  for (const DirectoryLine& line : *lines_) {
    if (line.row < 0 || line.area_index < 0) continue;
    const Area& area = areas_[line.area_index];
    AreaRow& row = p_->areas[line.row];
    row.read = area.status == Snapshot::READ;
    row.records = area.live_records;
    row.callers = static_cast<int>(area.hits.size());
    std::vector<char> admits(rows_.size());
    for (const auto& [level, r] : rows_) admits[r] = voran::area_admits(line.area.access, level);
    for (int c : area.hits) {
      if (judged_row[c] >= 0 && admits[judged_row[c]]) row.counted.push_back(c);
    }
  }
}

// Where an area's index leads elsewhere than its data file says, for
// callers its lines admit.
void Census::warn_differences() {
  for (size_t a = 0; a < areas_.size(); ++a) {
    std::vector<const CallerPrediction*> differ;
    for (const auto* list : {&areas_[a].data_only, &areas_[a].index_only}) {
      for (int c : *list) {
        if (admitted_[level_row(p_->callers[c].level)][a] > 0) differ.push_back(&p_->callers[c]);
      }
    }
    if (differ.empty()) continue;
    p_->warnings.push_back(areas_[a].directory + "USER_MSG.CTL: for " + std::to_string(differ.size()) +
                           " caller(s) the index and the data file disagree (" + some_names(differ) +
                           "); the report follows the index, as VORAN does (dram check tells more)");
  }
}

bool Census::run(ReportError* error) {
  plan();
  if (!read_areas(error)) return false;
  judge();
  return true;
}

}  // namespace

bool predict(const Request& request, bool progress, Prediction* p, ReportError* error) {
  *p = Prediction{};
  p->time = dos::time_now();
  if (!take_host(request, p, error)) return false;
  std::vector<Piece> exemptions = read_exemptions();
  std::vector<DirectoryLine> lines;
  bool have_directory = read_directory(&lines);
  Snapshot users;
  switch (take_snapshot(voran::LANPATH, "USER", USER_SIZE, &users)) {
    case Snapshot::READ: break;
    case Snapshot::BUSY: return fail(error, 3, not_locked(user_ctl_name(), users));
    case Snapshot::UNUSABLE:
      return fail(error, 3,
                  user_ctl_name() + " cannot be opened (" + voran::pair_error_text(voran::LANPATH, "USER", true) + ")");
    case Snapshot::READ_FAILED: return fail(error, 3, user_ctl_name() + " cannot be read");
  }
  warn_of_users(users, p);
  first_pass(users, exemptions, p);
  if (!have_directory) {
    for (CallerPrediction& c : p->callers) {
      if (c.judged) {
        c.judged = false;
        set_error(&c, std::string(voran::GTMDIR) + " cannot be opened");
      }
    }
  } else if (!Census(p, &lines, progress).run(error)) {
    return false;
  }
  if (p->trigger != 0) {
    for (CallerPrediction& c : p->callers) decide(&c, p->trigger);
  }
  return true;
}

void decide(CallerPrediction* c, int trigger) {
  if (!c->judged) return;
  c->new_level = voran::moved_level(c->move, c->areas, trigger);
  c->outcome = c->new_level == '\0' ? Outcome::UNCHANGED : c->move.up ? Outcome::UP : Outcome::DOWN;
  c->exit_code = c->new_level == '\0' ? 0 : c->move.up ? 1 : 2;
}

Moves moves_at(const Prediction& p, int trigger) {
  Moves m;
  for (const CallerPrediction& c : p.callers) {
    if (!c.judged || voran::moved_level(c.move, c.areas, trigger) == '\0') continue;
    ++(c.move.up ? m.up : m.down);
  }
  return m;
}

}  // namespace voran_report
