// What the commands share (output, targets, blocks, record keys, failure
// messages), and create, read and rebuild: each one call of the dispatcher
// on a block opened for it.

#include <cstring>

#include <nlohmann/json.hpp>

#include "dram/check.h"
#include "dram/tool/commands.h"
#include "dram/tool/fields.h"

namespace dram_tool {

std::string failure_cause(int16_t status) {
  if (status == dram::DRAM_BUSY) return LockWaiter::busy_cause();
  if (status == dram::DRAM_INDEX_IN_USE) {
    return "the index is in use: another process holds it open and the system refuses to replace it meanwhile "
           "(the old index stays in use); try again when the nodes are idle";
  }
  if (status == dram::DRAM_IO_ERROR) {
    return std::string("a read or write of the files failed: ") + dos::error_text(dos::last_error());
  }
  return "the engine's status " + std::to_string(status);
}

int engine_failure(const char* what, const Target& t, int16_t status) {
  report_error(std::string(what) + " " + t.shown + ": " + failure_cause(status));
  return kExitTrouble;
}

// A file of the target as messages name it, and where it lies on this
// machine when it was named by a DOS path that is not the host path (on
// Windows it mostly is): "C:\GT\USER.IDX (/srv/bbs/GT/USER.IDX)".
std::string file_and_host_path(const Target& t, const char* extension) {
  std::string shown = shown_file(t, extension);
  std::string host;
  if (t.shown.empty() || t.shown[0] == '/' || !dos::host_path(file_of(t, extension).c_str(), host) ||
      host == shown) {
    return shown;
  }
  return shown + " (" + host + ")";
}

namespace {

// Why a file of the pair does not open as the engine opens it (for reading
// and writing; only for reading under --read-only), or "" when it does.
std::string file_failure(const Target& t, const char* extension) {
  std::string name = file_of(t, extension);
  dos::Handle h = dos::open(name.c_str(), dos::OPEN_READWRITE);
  if (h >= 0) {
    dos::close(h);
    return "";
  }
  int err = dos::last_error();
  std::string cause = file_and_host_path(t, extension) + ": " + dos::error_text(err);
  if (err == dos::ERR_NOENT && std::string(extension) == ".IDX" && dos::file_exists(file_of(t, ".CTL").c_str())) {
    return cause + " (dram recover makes a new index from the data file)";
  }
  if (err != dos::ERR_ACCES) return cause;
  h = dos::open(name.c_str(), dos::OPEN_READ);
  if (h < 0) return cause;
  dos::close(h);
  return cause + " (this user may read it but not write it: --read-only opens the files for reading only, for "
                 "the commands that change nothing)";
}

// Why the engine's create of the pair failed, err being the error of the
// call that failed: a file of the pair there already (the engine never
// overwrites one), else the system's cause, such as a directory that is
// missing or may not be written, or a full disk (the engine took away what
// it had made).
std::string create_failure_cause(const Target& t, int err) {
  for (const char* extension : {".CTL", ".IDX"}) {
    if (dos::file_exists(file_of(t, extension).c_str())) return file_and_host_path(t, extension) + " exists already";
  }
  std::string cause = file_and_host_path(t, ".CTL") + ": " + dos::error_text(err);
  return err == dos::ERR_NOENT ? cause + " (its directory is missing)" : cause;
}

}  // namespace

std::string data_file_failure(const Target& t) { return file_failure(t, ".CTL"); }

std::string open_failure_cause(const Target& t) {
  for (const char* extension : {".IDX", ".CTL"}) {
    std::string failure = file_failure(t, extension);
    if (!failure.empty()) return failure;
  }
  // Both files open: the engine refused the index by its shape.
  Block b(t);
  dram::CHECK_REPORT report;
  int16_t status = b.allocated() ? dram::DRAM_CHECK(b.get(), &report) : 1;
  if (status == dram::DRAM_BUSY) return failure_cause(status);
  if (status != 0) return std::string("the files could not be read whole: ") + dos::error_text(dos::last_error());
  for (const dram::CHECK_FAULT& f : report.faults) {
    if (f.kind == dram::FAULT::INDEX_LENGTH || f.kind == dram::FAULT::TABLE_SIZE) {
      return shown_file(t, ".IDX") + " is malformed (" + dram::FAULT_NAME(f.kind) + "): " + f.text;
    }
  }
  return "the engine refused the pair (dram check names its faults)";
}

void write_out(const std::string& text) { dos::env()->write_stdout(text.data(), text.size()); }

void report_error(const std::string& text) {
  std::string line = "dram: " + text + "\n";
  dos::env()->write_console(line.data(), line.size());
}

bool target_of(const Args& args, HostDrives* drives, Target* target) {
  std::string error;
  if (name_database(drives, args.positional.at(0), args.get("kind"), target, &error)) return true;
  report_error(error);
  return false;
}

bool block_allocated(const Block& b) {
  if (b.allocated()) return true;
  report_error("out of memory");
  return false;
}

bool open_block(Block& b, const Target& t) {
  if (!block_allocated(b)) return false;
  if (b.op(dram::DRAM_CODE_OPEN) == 0) return true;
  report_error("cannot open " + t.shown + ": " + open_failure_cause(t));
  return false;
}

// Appends, not "\"" + text: gcc 12's -Wrestrict misreads that at -O3.
static std::string quoted(const std::string& text) {
  std::string shown = "\"";
  shown += text;
  shown += '"';
  return shown;
}

std::string key_shown(const Target& t, const RecordKey& key) {
  if (key.by_hash) return "the record of hash code " + std::to_string(key.hash) + " and caller " + std::to_string(key.number);
  if (t.kind == Kind::kUser) return quoted(shown_text(key.name));
  return "caller " + std::to_string(key.number) + " (\"" + shown_text(key.name) + "\")";
}

bool parse_record_key(const Args& args, const Target& t, const char* what, RecordKey* key) {
  key->by_hash = args.has("hash");
  bool named = args.positional.size() == 2;
  bool needs_number = key->by_hash || t.kind == Kind::kMsg;
  std::string how = t.kind == Kind::kUser ? "NAME, or --hash CODE and --number N"
                                          : "NAME and --number N, or --hash CODE and --number N";
  if (named == key->by_hash || (needs_number && !args.has("number"))) {
    report_error(std::string(what) + " finds a record by " + how);
    return false;
  }
  uint32_t number = 0, hash = 0;
  if (needs_number && !parse_number(args.get("number"), 0xFFFFFFFF, &number)) {
    report_error("--number takes a number from 0 to 4294967295");
    return false;
  }
  if (key->by_hash && !parse_number(args.get("hash"), 0xFFFF, &hash)) {
    report_error("--hash takes a number from 0 to 65535");
    return false;
  }
  std::string reason;
  if (named && !text_bytes(args.positional[1], &key->name, &reason)) {
    report_error("the name " + reason);
    return false;
  }
  if (named && (key->name.empty() || key->name.size() >= sizeof(dram::DRAM::STRING_KEY) ||
                key->name.find('\0') != std::string::npos)) {
    report_error("a name of 1 to " + std::to_string(sizeof(dram::DRAM::STRING_KEY) - 1) +
                 " characters, no NUL, is needed");
    return false;
  }
  key->number = number;
  key->hash = static_cast<uint16_t>(hash);
  return true;
}

int16_t read_record(Block& b, const RecordKey& key) {
  b->BINARY_KEY = key.number;
  if (key.by_hash) {
    b->HASH_KEY = key.hash;
    return b.op(dram::DRAM_CODE_READ_HASH);
  }
  std::strcpy(b->STRING_KEY, key.name.c_str());
  return b.op(dram::DRAM_CODE_READ);
}

int run_create(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  Block b(t);
  if (!block_allocated(b)) return kExitTrouble;
  int16_t status = b.op(dram::DRAM_CODE_CREATE);
  if (status == 0) {
    write_out("created " + t.shown + "\n");
    return kExitOk;
  }
  if (status == 1) {
    report_error("created " + t.shown + " but could not open it");
  } else {
    report_error("cannot create " + t.shown + ": " + create_failure_cause(t, dos::last_error()));
  }
  return kExitTrouble;
}

int run_read(const Args& args, HostDrives* drives) {
  Target t;
  RecordKey key;
  if (!target_of(args, drives, &t) || !parse_record_key(args, t, "read", &key)) return kExitUsage;
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  int16_t status = read_record(b, key);
  if (status == -1) {
    report_error("read " + t.shown + ": " + key_shown(t, key) + " not found");
    return kExitNo;
  }
  if (status < 0) return engine_failure("read", t, status);
  if (args.has("json")) {
    write_out(json_line({{"record", static_cast<uint32_t>(b->IDX_REC->HASH_PTR)},
                         {"status", status == 0 ? "live" : "deleted"},
                         {"slot", b->IDXFPOS / sizeof(dram::IDX_RECORD)},
                         {"fields", record_json(t.kind, b.record(), false)}}));
  } else if (args.has("csv")) {
    write_out(csv_header(t.kind) + csv_line(t.kind, b->IDX_REC->HASH_PTR, b.record()));
  } else {
    write_out(record_block(t.kind, b.record(),
                           {{"record", std::to_string(b->IDX_REC->HASH_PTR)},
                            {"status", status == 0 ? "live" : "deleted"},
                            {"slot", std::to_string(b->IDXFPOS / sizeof(dram::IDX_RECORD))}}));
  }
  return kExitOk;
}

int run_rebuild(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  int16_t status = b.op(dram::DRAM_CODE_REORG);
  if (status != 0) return engine_failure("rebuild", t, status);
  write_out("rebuilt the index of " + t.shown + "\n");
  return kExitOk;
}

}  // namespace dram_tool
