// create, add, read, delete, undelete and rebuild: each one call of the
// dispatcher on a block opened for it.

#include <cstring>

#include "dram/check.h"
#include "dram/tool/commands.h"
#include "dram/tool/fields.h"

namespace dram_tool {

namespace {

// The key as messages show it.
std::string key_shown(const Target& t, const std::string& name, uint32_t number) {
  if (t.kind == Kind::kUser) return "\"" + name + "\"";
  return "caller " + std::to_string(number) + " (\"" + name + "\")";
}

}  // namespace

std::string failure_cause(int16_t status) {
  if (status == dram::DRAM_BUSY) return LockWaiter::busy_cause();
  if (status == dram::DRAM_IO_ERROR) {
    return std::string("a read or write of the files failed: ") + dos::error_text(dos::last_error());
  }
  return "the engine's status " + std::to_string(status);
}

int engine_failure(const char* what, const Target& t, int16_t status) {
  report_error(std::string(what) + " " + t.shown + ": " + failure_cause(status));
  return kExitTrouble;
}

std::string open_failure_cause(const Target& t) {
  for (const char* extension : {".IDX", ".CTL"}) {
    dos::Handle h = dos::open(file_of(t, extension).c_str(), dos::OPEN_READ);
    if (h < 0) return shown_file(t, extension) + ": " + dos::error_text(dos::last_error());
    dos::close(h);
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

namespace {

// STRING_KEY from the NAME argument, which must fit it.
bool set_string_key(Block& b, const std::string& name) {
  if (name.empty() || name.size() >= sizeof b->STRING_KEY) {
    report_error("a name of 1 to " + std::to_string(sizeof b->STRING_KEY - 1) + " characters is needed");
    return false;
  }
  std::strcpy(b->STRING_KEY, name.c_str());
  return true;
}

bool number_option(const Args& args, const char* name, uint32_t max, uint32_t* value) {
  if (parse_number(args.get(name), max, value)) return true;
  report_error(std::string("--") + name + " takes a number from 0 to " + std::to_string(max));
  return false;
}

// delete and undelete: both find a caller record by name.
int change_flag(const Args& args, HostDrives* drives, int16_t code) {
  const char* what = code == dram::DRAM_CODE_DELETE ? "delete" : "undelete";
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  if (t.kind != Kind::kUser) {
    report_error(std::string(what) + " works on caller databases (kind user) only");
    return kExitUsage;
  }
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  const std::string& name = args.positional[1];
  if (!set_string_key(b, name)) return kExitUsage;
  int16_t status = b.op(code);
  if (status == 0) {
    write_out(std::string(code == dram::DRAM_CODE_DELETE ? "deleted" : "undeleted") + " record " +
        std::to_string(b->IDX_REC->HASH_PTR) + " \"" + name + "\"\n");
    return kExitOk;
  }
  if (status == -1) {
    report_error(std::string(what) + ": no record named \"" + name + "\"");
    return kExitNo;
  }
  if (code == dram::DRAM_CODE_DELETE && status == 1) {
    report_error("delete: \"" + name + "\" is banned and stays");
    return kExitNo;
  }
  return engine_failure(what, t, status);
}

}  // namespace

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

bool open_block(Block& b, const Target& t) {
  if (!b.allocated()) {
    report_error("out of memory");
    return false;
  }
  if (b.op(dram::DRAM_CODE_OPEN) == 0) return true;
  report_error("cannot open " + t.shown + ": " + open_failure_cause(t));
  return false;
}

int run_create(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  Block b(t);
  if (!b.allocated()) {
    report_error("out of memory");
    return kExitTrouble;
  }
  int16_t status = b.op(dram::DRAM_CODE_CREATE);
  if (status == 0) {
    write_out("created " + t.shown + "\n");
    return kExitOk;
  }
  if (status == 1) {
    report_error("created " + t.shown + " but could not open it");
  } else {
    report_error("cannot create " + t.shown + ": a file of the pair exists already, or the directory is missing");
  }
  return kExitTrouble;
}

int run_add(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  uint8_t record[sizeof(dram::USER_RECORD)] = {};
  const std::vector<Field>& fields = fields_of(t.kind);
  for (const auto& [option, value] : args.options) {
    if (option == "kind" || option == "no-reuse" || option == "deleted" ||
        (option == "name" && t.kind == Kind::kMsg)) {
      continue;
    }
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.settable && option_name(f) == option) field = &f;
    }
    if (field == nullptr) {
      report_error("--" + option + " is not a field of " + (t.kind == Kind::kUser ? "caller" : "area") + " records");
      return kExitUsage;
    }
    std::string error;
    if (!set_field(*field, value, record, &error)) {
      report_error(error);
      return kExitUsage;
    }
  }
  if (!args.has("name") || (t.kind == Kind::kMsg && !args.has("number"))) {
    report_error(t.kind == Kind::kUser ? "add needs --name" : "add needs --name (hashed) and --number (the key)");
    return kExitUsage;
  }
  record[0] = args.has("deleted") ? 1 : 0;

  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  std::string name = args.get("name");
  if (!set_string_key(b, name)) return kExitUsage;
  uint32_t number = 0;
  if (t.kind == Kind::kUser) {
    std::memcpy(b->USER_REC, record, sizeof(dram::USER_RECORD));
    number = b->USER_REC->USER_CALLER_NO;
  } else {
    std::memcpy(b->USER_MSG_REC, record, sizeof(dram::USER_MSG_RECORD));
    number = b->USER_MSG_REC->USER_MSG_CALLER_NO;
    b->BINARY_KEY = number;
  }
  int16_t status = b.op(args.has("no-reuse") ? dram::DRAM_CODE_ADD_NO_SCAN : dram::DRAM_CODE_ADD);
  if (status == 0) {
    write_out("added " + key_shown(t, name, number) + " as record " + std::to_string(b->DATFPOS / b->DAT_RECSIZE) +
        " in slot " + std::to_string(b->IDXFPOS / sizeof(dram::IDX_RECORD)) + "\n");
    return kExitOk;
  }
  if (status == -1) {
    report_error("not added: " + key_shown(t, name, number) +
        " belongs to a live record already, or the index has no free slot on its probe sequence");
    return kExitNo;
  }
  return engine_failure("add", t, status);
}

int run_read(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  bool by_hash = args.has("hash");
  if (by_hash ? args.positional.size() != 1 || !args.has("number")
              : args.positional.size() != 2 || (t.kind == Kind::kMsg && !args.has("number"))) {
    report_error(by_hash ? "read --hash needs --number and no NAME"
                : t.kind == Kind::kUser ? "read needs a NAME" : "read needs a NAME (hashed) and --number (the key)");
    return kExitUsage;
  }
  uint32_t number = 0, hash = 0;
  if (args.has("number") && !number_option(args, "number", 0xFFFFFFFF, &number)) return kExitUsage;
  if (by_hash && !number_option(args, "hash", 0xFFFF, &hash)) return kExitUsage;

  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  b->BINARY_KEY = number;
  int16_t status;
  if (by_hash) {
    b->HASH_KEY = static_cast<uint16_t>(hash);
    status = b.op(dram::DRAM_CODE_READ_HASH);
  } else {
    if (!set_string_key(b, args.positional[1])) return kExitUsage;
    status = b.op(dram::DRAM_CODE_READ);
  }
  if (status == -1) {
    report_error("not found");
    return kExitNo;
  }
  if (status < 0) return engine_failure("read", t, status);
  const uint8_t* record = t.kind == Kind::kUser ? reinterpret_cast<const uint8_t*>(b->USER_REC)
                                               : reinterpret_cast<const uint8_t*>(b->USER_MSG_REC);
  if (args.has("csv")) {
    write_out(csv_header(t.kind) + csv_line(t.kind, b->IDX_REC->HASH_PTR, record));
  } else {
    write_out(record_block(t.kind, record,
                     {{"record", std::to_string(b->IDX_REC->HASH_PTR)},
                      {"status", status == 0 ? "live" : "deleted"},
                      {"slot", std::to_string(b->IDXFPOS / sizeof(dram::IDX_RECORD))}}));
  }
  return kExitOk;
}

int run_delete(const Args& args, HostDrives* drives) {
  return change_flag(args, drives, dram::DRAM_CODE_DELETE);
}

int run_undelete(const Args& args, HostDrives* drives) {
  return change_flag(args, drives, dram::DRAM_CODE_UNDELETE);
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
