// export and import: every live record as a line of named fields (JSON
// Lines or CSV), and such lines added through the engine.
//
// An export holds the data-file lock for the whole pass, so it is one
// consistent state. An import checks every line under that lock before it
// writes anything: a file with one bad line writes nothing at all, and
// names every bad line. It then writes in batches, each under the lock for
// at most about a quarter of a second and synced once (the engine's batch
// mode), and releases the lock for half a second between batches, so that
// a node refused during a batch finds the lock free at its next try. Each
// batch but the last is reported once it is on the disk; a crash leaves
// the batches reported, and of the next, adds whole or records without
// their slots (adds cut short, which check --repair mends). A key that
// another process adds between two batches stops the import there.
//
// An area record does not hold its caller's name, only the name's hash code
// (which chooses the record's probe sequence). Its line gives the name, or
// the hash code as exported; from the code alone the import hashes a
// stand-in key with that code, so the record and its slot come out as they
// were.

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dram/crc.h"
#include "dram/tool/commands.h"
#include "dram/tool/fields.h"

namespace dram_tool {

namespace {

constexpr size_t kMaxErrorsShown = 20;

// The fields an export writes, in record order.
std::vector<const Field*> exported_fields(Kind kind, bool with_secrets) {
  std::vector<const Field*> out;
  for (const Field& f : fields_of(kind)) {
    if (f.shown || with_secrets) out.push_back(&f);
  }
  return out;
}

std::string csv_row(const std::vector<const Field*>& fields, const uint8_t* record) {
  std::string line;
  for (const Field* f : fields) {
    if (!line.empty()) line += ',';
    line += csv_value(field_text(*f, record));
  }
  return line + "\n";
}

// The columns of a CSV line. False at a stray quote.
bool split_csv(const std::string& line, std::vector<std::string>* columns) {
  columns->assign(1, "");
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c != '"') {
        columns->back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        columns->back() += '"';
        ++i;
      } else {
        quoted = false;
        if (i + 1 < line.size() && line[i + 1] != ',') return false;
      }
    } else if (c == ',') {
      columns->emplace_back();
    } else if (c == '"' && columns->back().empty()) {
      quoted = true;
    } else if (c == '"') {
      return false;
    } else {
      columns->back() += c;
    }
  }
  return !quoted;
}

// The hash code the engine gives a key.
uint16_t hash_of(const std::string& key) {
  struct dram::DRAM scratch = {};
  std::strncpy(scratch.STRING_KEY, key.c_str(), sizeof scratch.STRING_KEY - 1);
  return dram::CRC_CALC(&scratch);
}

// A key the engine hashes to code: "#" and four capitals or digits, the
// first such in counting order. The 36^4 such keys reach all 65,536 codes,
// so the search ends.
std::string key_with_hash(uint16_t code) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::map<uint16_t, std::string> found;
  static uint32_t next = 0;
  for (auto it = found.find(code); it == found.end(); it = found.find(code)) {
    std::string key = "#";
    for (uint32_t n = next++, i = 0; i < 4; ++i, n /= 36) key += digits[n % 36];
    found.emplace(hash_of(key), key);
  }
  return found[code];
}

// One line of an import, checked.
struct Line {
  size_t number;  // in the file, from 1
  uint8_t record[sizeof(dram::USER_RECORD)] = {};
  std::string key;    // what add hashes: the name, or a stand-in key
  std::string shown;  // the key as messages show it
  uint32_t caller = 0;
  uint16_t hash = 0;
  uint32_t replaces = 0;  // the live record it replaces, with --replace
};

// The named values of a line into line->record. False with the reason.
bool fill_line(Kind kind, const std::vector<std::pair<std::string, std::string>>& values, Line* line,
               std::string* reason) {
  std::optional<std::string> name, hash_code;
  for (const auto& [field_name, value] : values) {
    const Field* f = find_field(kind, field_name);
    if (field_name == "name" && kind == Kind::kMsg) {
      std::string bytes;
      if (!text_bytes(value, &bytes, reason)) {
        *reason = "name " + *reason;
        return false;
      }
      name = bytes;
      continue;
    }
    if (field_name == "hash_code") {
      hash_code = value;
      continue;
    }
    if (f == nullptr || field_name != f->name) {
      *reason = "unknown field \"" + field_name + "\"";
      return false;
    }
    if (!set_field(*f, value, line->record, reason)) {
      *reason = field_name + " " + *reason;
      return false;
    }
    if (field_name == "name") name = record_name(line->record);
  }
  const Field& number = *find_field(kind, "number");
  std::memcpy(&line->caller, line->record + number.offset, sizeof line->caller);
  if (line->caller == 0) {
    *reason = "caller number 0 is no caller's (the host numbers its callers from 1)";
    return false;
  }
  uint32_t code = 0;
  if (hash_code && !parse_number(*hash_code, 0xFFFF, &code)) {
    *reason = "hash_code takes a number from 0 to 65535";
    return false;
  }
  if (!name && !hash_code) {
    *reason = kind == Kind::kUser ? "a caller record needs its name" : "an area record needs its name or its hash_code";
    return false;
  }
  if (name && (name->empty() || name->size() >= sizeof(dram::DRAM::STRING_KEY) ||
               name->find('\0') != std::string::npos)) {
    *reason = "name takes 1 to 79 characters, no NUL";
    return false;
  }
  line->hash = name ? hash_of(*name) : static_cast<uint16_t>(code);
  if (hash_code && code != line->hash) {
    *reason = "hash_code " + std::to_string(code) + " is not the name's (" + std::to_string(line->hash) + ")";
    return false;
  }
  line->key = name ? *name : key_with_hash(line->hash);
  line->shown = kind == Kind::kUser ? "\"" + shown_text(*name) + "\"" : "caller " + std::to_string(line->caller);
  return true;
}

// The values of a JSON line, as texts. False with the reason.
bool json_values(const std::string& text, std::vector<std::pair<std::string, std::string>>* values,
                 std::string* reason) {
  Json object;
  try {
    object = Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    *reason = "malformed JSON: " + what.substr(what.find("] ") + 2);
    return false;
  }
  if (!object.is_object()) {
    *reason = "not a JSON object";
    return false;
  }
  for (const auto& [name, value] : object.items()) {
    if (value.is_number_unsigned()) {
      values->emplace_back(name, std::to_string(value.get<uint64_t>()));
    } else if (value.is_string()) {
      values->emplace_back(name, value.get<std::string>());
    } else {
      *reason = name + " is neither a string nor a number of 0 or more";
      return false;
    }
  }
  return true;
}

// The first column of a CSV header that names no field of kind, or
// nullptr: a file whose header is not one (the wrong file, a line of text)
// is refused even when no line follows it.
const std::string* unknown_column(Kind kind, const std::vector<std::string>& header) {
  for (const std::string& column : header) {
    const Field* f = find_field(kind, column);
    if (column != "name" && column != "hash_code" && (f == nullptr || column != f->name)) return &column;
  }
  return nullptr;
}

// The lines of a file: JSON Lines when its first line begins with '{',
// else CSV under a header line of field names. Bad lines go to errors.
std::vector<Line> parse_lines(Kind kind, const std::string& text, std::vector<std::string>* errors) {
  std::vector<Line> lines;
  std::vector<std::string> header;
  bool json = false;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    std::string reason;
    bool parsed = true;
    if (header.empty() && !json) {
      json = raw[0] == '{';
      if (!json) {
        if (!split_csv(raw, &header)) {
          errors->push_back("line " + std::to_string(number) + ": malformed CSV header");
        } else if (const std::string* column = unknown_column(kind, header)) {
          errors->push_back("line " + std::to_string(number) + ": unknown field \"" + *column +
                            "\" in the CSV header");
          return lines;
        }
        continue;
      }
    }
    if (json) {
      parsed = json_values(raw, &values, &reason);
    } else {
      std::vector<std::string> columns;
      if (!split_csv(raw, &columns)) {
        parsed = false;
        reason = "malformed CSV: a stray quote";
      } else if (columns.size() != header.size()) {
        parsed = false;
        reason = "malformed CSV: " + std::to_string(columns.size()) + " columns under a header of " +
                 std::to_string(header.size());
      }
      for (size_t i = 0; parsed && i < columns.size(); ++i) values.emplace_back(header[i], columns[i]);
    }
    Line line;
    line.number = number;
    if (parsed && fill_line(kind, values, &line, &reason)) {
      lines.push_back(line);
    } else {
      errors->push_back("line " + std::to_string(number) + ": " + reason);
    }
  }
  return lines;
}

// Checks the lines against each other and against the live records, under
// the data-file lock: a key or caller number twice, a key live already
// (replaced with --replace, where the read finds it).
void check_keys(Block& b, Kind kind, bool replace, std::vector<Line>* lines, std::vector<std::string>* errors) {
  std::map<std::string, uint32_t> live_keys;  // upper-cased name, or number -> record
  std::map<uint32_t, std::string> live_numbers;  // caller records: number -> upper-cased name
  for_each_record(b, [&](uint32_t record_number, const uint8_t* record) {
    if (record[0] != 0) return;
    const Field& number = *find_field(kind, "number");
    uint32_t caller;
    std::memcpy(&caller, record + number.offset, sizeof caller);
    std::string key = kind == Kind::kUser ? upper(record_name(record)) : std::to_string(caller);
    live_keys.emplace(key, record_number);
    if (kind == Kind::kUser) live_numbers.emplace(caller, key);
  });
  std::map<std::string, size_t> seen_keys;
  std::map<uint32_t, size_t> seen_numbers;
  for (Line& line : *lines) {
    std::string prefix = "line " + std::to_string(line.number) + ": ";
    std::string key = kind == Kind::kUser ? upper(line.key) : std::to_string(line.caller);
    auto [first, fresh] = seen_keys.emplace(key, line.number);
    if (!fresh) {
      errors->push_back(prefix + line.shown + " is the key of line " + std::to_string(first->second) + " too");
      continue;
    }
    if (kind == Kind::kUser) {
      auto [earlier, new_number] = seen_numbers.emplace(line.caller, line.number);
      auto holder = live_numbers.find(line.caller);
      if (!new_number || (holder != live_numbers.end() && holder->second != key)) {
        errors->push_back(prefix + "caller number " + std::to_string(line.caller) + " belongs to " +
                          (!new_number ? "line " + std::to_string(earlier->second) : "another live caller") +
                          " already");
        continue;
      }
    }
    auto live = live_keys.find(key);
    if (live == live_keys.end()) continue;
    if (!replace) {
      errors->push_back(prefix + line.shown + " is live already in record " + std::to_string(live->second) +
                        " (--replace replaces it)");
      continue;
    }
    RecordKey found{kind == Kind::kMsg, line.key, line.caller, line.hash};
    if (read_record(b, found) != 0 || b->IDX_REC->HASH_PTR != live->second) {
      errors->push_back(prefix + line.shown + " is live in record " + std::to_string(live->second) +
                        " under another hash code: delete it first");
      continue;
    }
    line.replaces = live->second;
  }
}

// Writes one checked line: a live record rewritten in place (its stored
// hash code kept, since its key is the same), or an add with code 7. The
// engine's status.
int16_t write_line(Block& b, Kind kind, const Line& line) {
  if (line.replaces != 0) {
    RecordKey found{kind == Kind::kMsg, line.key, line.caller, line.hash};
    int16_t status = read_record(b, found);
    if (status != 0) return status < 0 ? status : -1;
    const Field& hash = *find_field(kind, "hash_code");
    uint8_t record[sizeof(dram::USER_RECORD)];
    std::memcpy(record, line.record, sizeof record);
    std::memcpy(record + hash.offset, b.record() + hash.offset, 2);
    std::memcpy(b.record(), record, static_cast<size_t>(b.record_size()));
    bool written = dram::SEEKFILE(b->DAT_HANDLE, b->DATFPOS, 0) == 0 &&
                   dram::WRITEFILE(b->DAT_HANDLE, b.record(), b.record_size()) == b.record_size();
    return written ? 0 : dram::DRAM_IO_ERROR;
  }
  std::memcpy(b.record(), line.record, static_cast<size_t>(b.record_size()));
  std::strcpy(b->STRING_KEY, line.key.c_str());
  b->BINARY_KEY = line.caller;
  return b.op(dram::DRAM_CODE_ADD_NO_SCAN);
}

// The whole of a file named as a BASE is (a host path, or a DOS path).
bool read_whole(HostDrives* drives, const std::string& name, std::string* text, std::string* error) {
  std::string path;
  if (!dos_path_of(drives, name, &path, error)) return false;
  dos::Handle h = dos::open(path.c_str(), dos::OPEN_READ);
  int32_t length = h < 0 ? -1 : dos::file_length(h);
  text->assign(length < 0 ? 0 : static_cast<size_t>(length), '\0');
  bool whole = length >= 0 && dos::read(h, text->data(), static_cast<uint32_t>(length)) == length;
  if (!whole) *error = "cannot read " + name + ": " + dos::error_text(dos::last_error());
  if (h >= 0) dos::close(h);
  return whole;
}

// How long a batch may hold the lock (in PC timer ticks, 18.2 a second:
// 4 are 0.22 s, before the sync), and the pause between batches: a node
// that was refused the lock asks again 500 ms later.
constexpr int32_t kBatchTicks = 4;
constexpr uint32_t kBatchGapMs = 500;

// Why the add of a checked line was refused (-1): its key added by another
// process since the check, or no free slot on its probe sequence.
std::string refusal_cause(Block& b, Kind kind, const Line& line) {
  RecordKey key{kind == Kind::kMsg, line.key, line.caller, line.hash};
  if (read_record(b, key) == 0) return line.shown + " was added by another process during the import";
  return "not added, the index has no free slot on " + line.shown + "'s probe sequence";
}

// Writes the checked lines in batches, under lock (held at the call) for
// the first; the exit status.
int write_batches(Block& b, const Target& t, const std::string& file, const std::vector<Line>& lines,
                  std::unique_ptr<DataLock> lock) {
  struct BatchMode {
    bool previous = dram::set_batch_adds(true);
    ~BatchMode() { dram::set_batch_adds(previous); }
  } batch_mode;
  size_t added = 0, replaced = 0;
  for (size_t next = 0; next < lines.size();) {
    if (lock == nullptr) {
      dos::delay_ms(kBatchGapMs);
      lock = std::make_unique<DataLock>(b);
      if (lock->status() != 0) {
        report_error(file + ": line " + std::to_string(lines[next].number) + ": " + failure_cause(lock->status()) +
                     " (" + std::to_string(added + replaced) + " records before it were written)");
        return kExitTrouble;
      }
    }
    const size_t first = next;
    const int32_t start = dos::ticks();
    int16_t status = 0;
    for (; next < lines.size() && (next == first || dos::ticks() - start < kBatchTicks); ++next) {
      status = write_line(b, t.kind, lines[next]);
      if (status != 0) break;
    }
    const size_t written = added + replaced;
    int16_t synced = dram::sync_batch(b.get());
    const bool sync_failed = status == 0 && synced != 0;
    if (sync_failed) status = synced;
    if (status != 0) {
      // A failed add names its own line; a failed sync, the batch's first,
      // where the lines not known to be on the disk begin.
      const Line& line = lines[sync_failed ? first : next];
      std::string where = file + ": line " + std::to_string(line.number) + ": ";
      // The lines of this batch added before the failure are in the pair
      // (on the disk where the batch's sync went through): say so, or an
      // import run again finds them live and refuses them.
      std::string done = " (" + std::to_string(written) + " records before this batch were written";
      if (next > first) {
        done += "; lines " + std::to_string(lines[first].number) + " to " + std::to_string(lines[next - 1].number);
        done += synced == 0 ? " of this batch were written" : " of this batch may be in the database";
        done += " as well: after dram check --repair, import again with --replace";
      }
      done += ")";
      if (status != -1) {
        report_error(where + failure_cause(status) + done);
        return kExitTrouble;
      }
      report_error(where + refusal_cause(b, t.kind, line) + done);
      return kExitNo;
    }
    for (size_t i = first; i < next; ++i) ++(lines[i].replaces != 0 ? replaced : added);
    lock.reset();
    if (next < lines.size()) {
      write_out("written: lines " + std::to_string(lines[first].number) + " to " +
                std::to_string(lines[next - 1].number) + " of " + file + "\n");
    }
  }
  write_out("imported " + std::to_string(added + replaced) + " records into " + t.shown + ": " +
            std::to_string(added) + " added, " + std::to_string(replaced) + " replaced\n");
  return kExitOk;
}

}  // namespace

int run_export(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  std::string format = args.has("format") ? args.get("format") : "jsonl";
  if (format != "jsonl" && format != "csv") {
    report_error("--format takes jsonl or csv");
    return kExitUsage;
  }
  std::vector<const Field*> fields = exported_fields(t.kind, args.has("with-secrets"));
  std::string out;
  if (format == "csv") {
    for (const Field* f : fields) {
      if (!out.empty()) out += ',';
      out += f->name;
    }
    out += "\n";
  }
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  {
    DataLock lock(b);
    if (lock.status() != 0) return engine_failure("export", t, lock.status());
    bool whole = for_each_record(b, [&](uint32_t, const uint8_t* record) {
      if (record[0] != 0) return;
      if (format == "csv") {
        out += csv_row(fields, record);
      } else {
        Json object = record_json(t.kind, record, args.has("with-secrets"));
        out += json_line(object);
      }
    });
    if (!whole) return engine_failure("export", t, dram::DRAM_IO_ERROR);
  }
  write_out(out);  // after the lock: a slow reader of the output holds up no node
  return kExitOk;
}

int run_import(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  const std::string& file = args.positional.at(1);
  std::string text, error;
  if (!read_whole(drives, file, &text, &error)) {
    report_error("import: " + error);
    return kExitTrouble;
  }
  std::vector<std::string> errors;
  std::vector<Line> lines = parse_lines(t.kind, text, &errors);
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  auto lock = std::make_unique<DataLock>(b);
  if (lock->status() != 0) return engine_failure("import", t, lock->status());
  check_keys(b, t.kind, args.has("replace"), &lines, &errors);
  if (!errors.empty()) {
    for (size_t i = 0; i < errors.size() && i < kMaxErrorsShown; ++i) report_error(file + ": " + errors[i]);
    if (errors.size() > kMaxErrorsShown) {
      report_error(file + ": " + std::to_string(errors.size() - kMaxErrorsShown) + " more bad lines");
    }
    report_error("nothing imported into " + t.shown + ": " + std::to_string(errors.size()) +
                 (errors.size() == 1 ? " bad line" : " bad lines"));
    return kExitNo;
  }
  return write_batches(b, t, file, lines, std::move(lock));
}

}  // namespace dram_tool
