// add, set, delete and undelete: the commands that change records.
//
// Where the engine has no operation (set; delete and undelete of a record
// found by hash code and number, the only way to an area record), the tool
// rewrites the record it read, as voran rewrites a caller's level: under the
// data-file lock, held from before the read until after the last write. The
// flags go in the engine's order: a delete writes the record before its
// slot, an undelete the slot before the record, so that a failed write never
// leaves a slot marked deleted over a live record; each write is synced
// before the next, so that the order holds on the disk too.

#include <cstring>
#include <map>
#include <set>

#include "dram/tool/commands.h"
#include "dram/tool/fields.h"

namespace dram_tool {

namespace {

// Options that are not fields: the database options, and each command's own.
bool is_field_option(const std::string& option) {
  static const char* const others[] = {"kind", "wait", "no-wait", "hash", "deleted", "no-reuse"};
  for (const char* o : others) {
    if (option == o) return false;
  }
  return true;
}

uint32_t caller_number(Kind kind, const uint8_t* record) {
  const Field& f = *find_field(kind, "number");
  uint32_t v;
  std::memcpy(&v, record + f.offset, sizeof v);
  return v;
}

// A record's key, to tell two records of one key: the name upper-cased, or
// the caller number.
std::string key_of(Kind kind, const uint8_t* record) {
  if (kind == Kind::kMsg) return std::to_string(caller_number(kind, record));
  return upper(record_name(record));
}

// The caller numbers in a data file: the highest any record holds, and the
// record of each live one. Under the block's data-file lock.
struct Numbers {
  uint32_t highest = 0;
  std::map<uint32_t, uint32_t> live;  // number -> record
};

bool scan_numbers(Block& b, Kind kind, Numbers* numbers) {
  return for_each_record(b, [&](uint32_t record_number, const uint8_t* record) {
    uint32_t n = caller_number(kind, record);
    if (n > numbers->highest) numbers->highest = n;
    if (record[0] == 0) numbers->live.emplace(n, record_number);
  });
}

// The live record other than the block's found one that holds its key, 0
// when there is none; -1 when the data file could not be read.
int64_t live_twin(Block& b, Kind kind) {
  std::string key = key_of(kind, b.record());
  uint32_t found = b->IDX_REC->HASH_PTR;
  int64_t twin = 0;
  bool whole = for_each_record(b, [&](uint32_t number, const uint8_t* record) {
    if (twin == 0 && number != found && record[0] == 0 && key_of(kind, record) == key) twin = number;
  });
  return whole ? twin : -1;
}

// The record, synced: on the disk before it is reported, and before a
// slot written after it.
bool write_record(Block& b) {
  return dram::SEEKFILE(b->DAT_HANDLE, b->DATFPOS, 0) == 0 &&
         dram::WRITEFILE(b->DAT_HANDLE, b.record(), b.record_size()) == b.record_size() &&
         dram::sync_file(b->DAT_HANDLE);
}

// The slot, synced, as write_record.
bool write_slot(Block& b) {
  constexpr int16_t size = sizeof(dram::IDX_RECORD);
  return dram::SEEKFILE(b->IDX_HANDLE, b->IDXFPOS, 0) == 0 &&
         dram::WRITEFILE(b->IDX_HANDLE, b->IDX_REC, size) == size && dram::sync_file(b->IDX_HANDLE);
}

int io_failure(const char* what, const Target& t) { return engine_failure(what, t, dram::DRAM_IO_ERROR); }

// The field values of the options into record (fields given with --FIELD);
// the key field of the kind's lookup is left to the caller. False after
// reporting which option and why.
bool apply_field_options(const Args& args, Kind kind, const std::set<std::string>& skip, uint8_t* record,
                         int* fields_set) {
  *fields_set = 0;
  for (const auto& [option, value] : args.options) {
    if (!is_field_option(option) || skip.count(option) != 0) continue;
    const Field* field = find_field(kind, option);
    if (field == nullptr || !field->settable) {
      report_error("--" + option + " is not a field of " + (kind == Kind::kUser ? "caller" : "area") + " records");
      return false;
    }
    std::string reason;
    if (!set_field(*field, value, record, &reason)) {
      report_error("--" + option + " " + reason);
      return false;
    }
    ++*fields_set;
  }
  return true;
}

// VORAN compares access levels byte for byte: a level in lower case stands
// in no /A pair of capitals. Said on standard error; the value is kept.
void warn_of_lower_case_level(const Args& args) {
  std::string level = args.get("level");
  if (level.size() != 1 || level[0] < 'a' || level[0] > 'z') return;
  report_error("warning: level " + level + " is lower case; VORAN compares levels case-sensitively, so only an /A "
               "pair that names " + level + " itself moves this caller (an /A of " + upper(level) + " does not)");
}

bool refuse_number_zero(const Args& args) {
  uint32_t number = 1;
  if (args.has("number") && parse_number(args.get("number"), 0xFFFFFFFF, &number) && number == 0) {
    report_error("caller number 0 is no caller's: the host numbers its callers from 1");
    return true;
  }
  return false;
}

// The caller number of a new caller record: the one given, unless a live
// record holds it, or one past the highest any record holds, deleted ones
// included, as the host numbers its callers. Under the data-file lock.
// 0 after reporting.
uint32_t number_for_add(Block& b, const Target& t, const Args& args, uint32_t given) {
  Numbers numbers;
  if (!scan_numbers(b, t.kind, &numbers)) {
    io_failure("add", t);
    return 0;
  }
  if (args.has("number")) {
    auto live = numbers.live.find(given);
    if (live == numbers.live.end()) return given;
    report_error("not added: caller number " + std::to_string(given) + " belongs to live record " +
                 std::to_string(live->second) + " already");
    return 0;
  }
  if (numbers.highest == 0xFFFFFFFF) {
    report_error("not added: a record holds the highest caller number; give --number");
    return 0;
  }
  return numbers.highest + 1;
}

// delete and undelete of the block's found record, by the tool's own
// writes (the engine's codes 10 and 11 find caller records by name only).
int16_t mark_found(Block& b, Kind kind, bool deleting) {
  uint8_t* record = b.record();
  if (deleting) {
    const Field& banned = *find_field(kind, "banned");
    if (record[banned.offset] != 0) return 1;
    record[0] = 1;
    if (!write_record(b)) return dram::DRAM_IO_ERROR;
    b->IDX_REC->HASH_DEL_FLG = 1;
    return write_slot(b) ? 0 : dram::DRAM_IO_ERROR;
  }
  b->IDX_REC->HASH_DEL_FLG = 0;
  if (!write_slot(b)) return dram::DRAM_IO_ERROR;
  record[0] = 0;
  return write_record(b) ? 0 : dram::DRAM_IO_ERROR;
}

// A delete of a deleted record, or an undelete of a live one: nothing is
// written. Where the slot says otherwise than its record (a torn pair),
// that is said, and what mends it. A re-used slot says nothing of the
// record it points to (an add took the record over since, and it may hold
// the key again: the read meets it through that old slot first).
int report_unchanged(const char* what, const Target& t, const RecordKey& key, Block& b, bool live) {
  std::string which = "record " + std::to_string(b->IDX_REC->HASH_PTR) + " " + key_shown(t, key);
  const char* state = live ? "live" : "deleted";
  if (b->IDX_REC->HASH_RE_USED == 0 && (b->IDX_REC->HASH_DEL_FLG == 0) != live) {
    report_error(std::string(what) + " " + t.shown + ": " + which + " is " + state + " already, but its slot says " +
                 (live ? "deleted" : "live") + ": nothing changed (dram check --repair sets the slot from its record)");
    return kExitNo;
  }
  write_out(which + " is " + state + " already: nothing changed\n");
  return kExitOk;
}

int change_flag(const Args& args, HostDrives* drives, bool deleting) {
  const char* what = deleting ? "delete" : "undelete";
  Target t;
  RecordKey key;
  if (!target_of(args, drives, &t) || !parse_record_key(args, t, what, &key)) return kExitUsage;
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  DataLock lock(b);
  if (lock.status() != 0) return engine_failure(what, t, lock.status());
  int16_t status = read_record(b, key);
  if (status == -1) {
    report_error(std::string(what) + " " + t.shown + ": " + key_shown(t, key) + " not found");
    return kExitNo;
  }
  if (status < 0) return engine_failure(what, t, status);
  bool live = status == 0;
  if (!deleting && !live) {
    // The index may hold the key twice, a deleted record before a live one.
    int64_t twin = live_twin(b, t.kind);
    if (twin < 0) return io_failure(what, t);
    if (twin > 0) {
      report_error("undelete " + t.shown + ": " + key_shown(t, key) + " is live already in record " +
                   std::to_string(twin) + "; record " + std::to_string(b->IDX_REC->HASH_PTR) + " stays deleted");
      return kExitNo;
    }
  }
  if (live != deleting) return report_unchanged(what, t, key, b, live);
  if (key.by_hash || t.kind == Kind::kMsg) {
    status = mark_found(b, t.kind, deleting);
  } else {
    std::strcpy(b->STRING_KEY, key.name.c_str());
    status = b.op(deleting ? dram::DRAM_CODE_DELETE : dram::DRAM_CODE_UNDELETE);
  }
  if (status == 1) {
    report_error("delete " + t.shown + ": " + key_shown(t, key) + " is banned and stays");
    return kExitNo;
  }
  if (status != 0) return engine_failure(what, t, status);
  write_out(std::string(deleting ? "deleted" : "undeleted") + " record " + std::to_string(b->IDX_REC->HASH_PTR) +
            " " + key_shown(t, key) + "\n");
  return kExitOk;
}

// "level T -> N, home \"A\" -> \"B\"": the fields that differ.
std::string changes_shown(Kind kind, const uint8_t* before, const uint8_t* after) {
  std::string out;
  for (const Field& f : fields_of(kind)) {
    std::string was = field_text(f, before), now = field_text(f, after);
    if (was == now) continue;
    if (!f.shown) was = now = "(hidden)";
    out += (out.empty() ? "" : ", ") + std::string(f.name) + " " + was + " -> " + now;
  }
  return out;
}

// The deleted records of a data file, each with its key as messages show
// it (the name, or "caller N"): whose place an add may take. Under the
// data-file lock.
bool deleted_records(Block& b, Kind kind, std::map<uint32_t, std::string>* deleted) {
  return for_each_record(b, [&](uint32_t number, const uint8_t* record) {
    if (record[0] == 0) return;
    deleted->emplace(number, kind == Kind::kUser ? shown_text(record_name(record))
                                                 : "caller " + std::to_string(caller_number(kind, record)));
  });
}

// Why the engine refused an add, asked of the files under the add's
// data-file lock, in the order the add meets the causes.
std::string add_refusal(Block& b, const Target& t, const RecordKey& key) {
  uint32_t whole = static_cast<uint32_t>(dos::file_length(b->DAT_HANDLE)) / static_cast<uint32_t>(b->DAT_RECSIZE);
  dram::IDX_RECORD header{};
  if (dram::SEEKFILE(b->IDX_HANDLE, 0, 0) == 0 &&
      dram::READFILE(b->IDX_HANDLE, &header, sizeof header) == static_cast<int16_t>(sizeof header) &&
      header.HASH_CODE >= whole) {
    return shown_file(t, ".IDX") + " counts " + std::to_string(header.HASH_CODE) + " records, its data file holds " +
           std::to_string(whole > 0 ? whole - 1 : 0) + ": a damaged pair (dram check names it)";
  }
  if (b.op(dram::DRAM_CODE_READ) == 0) return key_shown(t, key) + " belongs to a live record already";
  if (whole > 0xFFFF) return shown_file(t, ".CTL") + " holds 65,535 records, the most a database can number";
  return "the index has no free slot on the probe sequence of " + key_shown(t, key);
}

}  // namespace

int run_add(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  uint8_t record[sizeof(dram::USER_RECORD)] = {};
  int fields_set;
  std::set<std::string> skip = {"name"};
  if (!apply_field_options(args, t.kind, skip, record, &fields_set)) return kExitUsage;
  if (!args.has("name") || (t.kind == Kind::kMsg && !args.has("number"))) {
    report_error(t.kind == Kind::kUser ? "add needs --name" : "add needs --name (hashed) and --number (the key)");
    return kExitUsage;
  }
  if (refuse_number_zero(args)) return kExitUsage;
  // The host keeps its callers' names in capitals; the engine hashes and
  // compares them so, and voran's exemption list matches them exactly. The
  // key is the very bytes the record stores.
  std::string name, reason;
  if (!text_bytes(args.get("name"), &name, &reason)) {
    report_error("--name " + reason);
    return kExitUsage;
  }
  name = upper(name);
  if (t.kind == Kind::kUser && !set_field(*find_field(t.kind, "name"), shown_text(name), record, &reason)) {
    report_error("--name " + reason);
    return kExitUsage;
  }
  if (name.empty() || name.size() >= sizeof(dram::DRAM::STRING_KEY) || name.find('\0') != std::string::npos) {
    report_error("--name takes 1 to " + std::to_string(sizeof(dram::DRAM::STRING_KEY) - 1) + " characters, no NUL");
    return kExitUsage;
  }
  record[0] = args.has("deleted") ? 1 : 0;

  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  DataLock lock(b);
  if (lock.status() != 0) return engine_failure("add", t, lock.status());
  const Field& number_field = *find_field(t.kind, "number");
  uint32_t number = caller_number(t.kind, record);
  if (t.kind == Kind::kUser) {
    number = number_for_add(b, t, args, number);
    if (number == 0) return kExitNo;
    std::memcpy(record + number_field.offset, &number, sizeof number);
  }
  std::map<uint32_t, std::string> deleted;
  if (!deleted_records(b, t.kind, &deleted)) return io_failure("add", t);
  std::memcpy(b.record(), record, static_cast<size_t>(b.record_size()));
  std::strcpy(b->STRING_KEY, name.c_str());
  b->BINARY_KEY = number;
  int16_t status = b.op(args.has("no-reuse") ? dram::DRAM_CODE_ADD_NO_SCAN : dram::DRAM_CODE_ADD);
  RecordKey key{false, name, number, 0};
  if (status == -1) {
    report_error("not added: " + add_refusal(b, t, key));
    return kExitNo;
  }
  if (status != 0) return engine_failure("add", t, status);
  if (t.kind == Kind::kUser) warn_of_lower_case_level(args);
  write_out("added " + key_shown(t, key) + " as record " + std::to_string(b->DATFPOS / b->DAT_RECSIZE) + " in slot " +
            std::to_string(b->IDXFPOS / sizeof(dram::IDX_RECORD)) +
            (t.kind == Kind::kUser ? ", caller number " + std::to_string(number) : std::string()) + "\n");
  auto taken = deleted.find(static_cast<uint32_t>(b->DATFPOS / b->DAT_RECSIZE));
  if (taken != deleted.end()) {
    write_out("took over deleted record " + std::to_string(taken->first) + ", " + taken->second + "\n");
  }
  return kExitOk;
}

int run_set(const Args& args, HostDrives* drives) {
  Target t;
  RecordKey key;
  if (!target_of(args, drives, &t) || !parse_record_key(args, t, "set", &key)) return kExitUsage;
  // The options that find the record are not changes.
  std::set<std::string> lookup;
  if (key.by_hash || t.kind == Kind::kMsg) lookup.insert("number");
  if (t.kind == Kind::kUser && args.has("name")) {
    report_error("set cannot change the name, the record's key: delete the record and add it anew");
    return kExitUsage;
  }
  if (!lookup.count("number") && refuse_number_zero(args)) return kExitUsage;
  uint8_t scratch[sizeof(dram::USER_RECORD)] = {};
  int fields_set;
  if (!apply_field_options(args, t.kind, lookup, scratch, &fields_set)) return kExitUsage;
  if (fields_set == 0) {
    report_error("set needs a --FIELD VALUE to change (dram add --help lists the fields)");
    return kExitUsage;
  }

  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  DataLock lock(b);
  if (lock.status() != 0) return engine_failure("set", t, lock.status());
  int16_t status = read_record(b, key);
  if (status == -1 || status == 1) {
    report_error("set " + t.shown + ": " + key_shown(t, key) +
                 (status == 1 ? " is deleted (undelete it first)" : " not found"));
    return kExitNo;
  }
  if (status != 0) return engine_failure("set", t, status);
  uint8_t before[sizeof(dram::USER_RECORD)];
  std::memcpy(before, b.record(), static_cast<size_t>(b.record_size()));
  apply_field_options(args, t.kind, lookup, b.record(), &fields_set);  // checked above
  uint32_t number = caller_number(t.kind, b.record());
  if (t.kind == Kind::kUser && number != caller_number(t.kind, before)) {
    Numbers numbers;
    if (!scan_numbers(b, t.kind, &numbers)) return io_failure("set", t);
    if (numbers.live.count(number) != 0) {
      report_error("set " + t.shown + ": caller number " + std::to_string(number) + " belongs to live record " +
                   std::to_string(numbers.live[number]) + " already");
      return kExitNo;
    }
  }
  std::string changes = changes_shown(t.kind, before, b.record());
  std::string which = "record " + std::to_string(b->IDX_REC->HASH_PTR) + " " + key_shown(t, key);
  if (changes.empty()) {
    write_out(which + " holds those values already\n");
    return kExitOk;
  }
  if (!write_record(b)) return io_failure("set", t);
  if (t.kind == Kind::kUser) warn_of_lower_case_level(args);
  write_out("set " + which + ": " + changes + "\n");
  return kExitOk;
}

int run_delete(const Args& args, HostDrives* drives) { return change_flag(args, drives, true); }

int run_undelete(const Args& args, HostDrives* drives) { return change_flag(args, drives, false); }

}  // namespace dram_tool
