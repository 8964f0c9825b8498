// create, add, read, delete, undelete and rebuild: each one call of the
// dispatcher on a block opened for it.

#include <cstring>

#include "dram/tool/commands.h"
#include "dram/tool/fields.h"

namespace dram_tool {

namespace {

// The key as messages show it.
std::string key_shown(const TARGET& t, const std::string& name, uint32_t number) {
  if (t.kind == KIND::USER) return "\"" + name + "\"";
  return "caller " + std::to_string(number) + " (\"" + name + "\")";
}

// Reports a status that tells of trouble rather than an answer.
int engine_failure(const char* what, int16_t status) {
  if (status == dram::DRAM_BUSY) {
    ERR(std::string(what) + ": the database is busy (another process holds its lock)");
  } else if (status == dram::DRAM_IO_ERROR) {
    ERR(std::string(what) + ": a read or write of the files failed (see dram check)");
  } else {
    ERR(std::string(what) + " failed (status " + std::to_string(status) + ")");
  }
  return EXIT_TROUBLE;
}

// STRING_KEY from the NAME argument, which must fit it.
bool set_string_key(BLOCK& b, const std::string& name) {
  if (name.empty() || name.size() >= sizeof b->STRING_KEY) {
    ERR("a name of 1 to " + std::to_string(sizeof b->STRING_KEY - 1) + " characters is needed");
    return false;
  }
  std::strcpy(b->STRING_KEY, name.c_str());
  return true;
}

bool number_option(const ARGS& args, const char* name, uint32_t max, uint32_t* value) {
  if (PARSE_NUMBER(args.get(name), max, value)) return true;
  ERR(std::string("--") + name + " takes a number from 0 to " + std::to_string(max));
  return false;
}

// delete and undelete: both find a caller record by name.
int change_flag(const ARGS& args, HOST_DRIVES* drives, int16_t code) {
  const char* what = code == dram::DRAM_CODE_DELETE ? "delete" : "undelete";
  TARGET t;
  if (!TARGET_OF(args, drives, &t)) return EXIT_USAGE;
  if (t.kind != KIND::USER) {
    ERR(std::string(what) + " works on caller databases (kind user) only");
    return EXIT_USAGE;
  }
  BLOCK b(t);
  if (!OPEN_BLOCK(b, t)) return EXIT_TROUBLE;
  const std::string& name = args.positional[1];
  if (!set_string_key(b, name)) return EXIT_USAGE;
  int16_t status = b.op(code);
  if (status == 0) {
    OUT(std::string(code == dram::DRAM_CODE_DELETE ? "deleted" : "undeleted") + " record " +
        std::to_string(b->IDX_REC->HASH_PTR) + " \"" + name + "\"\n");
    return EXIT_OK;
  }
  if (status == -1) {
    ERR(std::string(what) + ": no record named \"" + name + "\"");
    return EXIT_NO;
  }
  if (code == dram::DRAM_CODE_DELETE && status == 1) {
    ERR("delete: \"" + name + "\" is banned and stays");
    return EXIT_NO;
  }
  return engine_failure(what, status);
}

}  // namespace

void OUT(const std::string& text) { dos::env()->write_stdout(text.data(), text.size()); }

void ERR(const std::string& text) {
  std::string line = "dram: " + text + "\n";
  dos::env()->write_console(line.data(), line.size());
}

bool TARGET_OF(const ARGS& args, HOST_DRIVES* drives, TARGET* target) {
  std::string error;
  if (NAME_DATABASE(drives, args.positional.at(0), args.get("kind"), target, &error)) return true;
  ERR(error);
  return false;
}

bool OPEN_BLOCK(BLOCK& b, const TARGET& t) {
  if (!b.allocated()) {
    ERR("out of memory");
    return false;
  }
  if (b.op(dram::DRAM_CODE_OPEN) == 0) return true;
  ERR("cannot open " + t.shown + ": a file of the pair is missing, or its index is malformed (see dram check)");
  return false;
}

int CMD_CREATE(const ARGS& args, HOST_DRIVES* drives) {
  TARGET t;
  if (!TARGET_OF(args, drives, &t)) return EXIT_USAGE;
  BLOCK b(t);
  if (!b.allocated()) {
    ERR("out of memory");
    return EXIT_TROUBLE;
  }
  int16_t status = b.op(dram::DRAM_CODE_CREATE);
  if (status == 0) {
    OUT("created " + t.shown + "\n");
    return EXIT_OK;
  }
  if (status == 1) {
    ERR("created " + t.shown + " but could not open it");
  } else {
    ERR("cannot create " + t.shown + ": a file of the pair exists already, or the directory is missing");
  }
  return EXIT_TROUBLE;
}

int CMD_ADD(const ARGS& args, HOST_DRIVES* drives) {
  TARGET t;
  if (!TARGET_OF(args, drives, &t)) return EXIT_USAGE;
  uint8_t record[sizeof(dram::USER_RECORD)] = {};
  const std::vector<FIELD>& fields = FIELDS(t.kind);
  for (const auto& [option, value] : args.options) {
    if (option == "kind" || option == "no-reuse" || option == "deleted" ||
        (option == "name" && t.kind == KIND::MSG)) {
      continue;
    }
    const FIELD* field = nullptr;
    for (const FIELD& f : fields) {
      if (f.settable && OPTION_NAME(f) == option) field = &f;
    }
    if (field == nullptr) {
      ERR("--" + option + " is not a field of " + (t.kind == KIND::USER ? "caller" : "area") + " records");
      return EXIT_USAGE;
    }
    std::string error;
    if (!SET_FIELD(*field, value, record, &error)) {
      ERR(error);
      return EXIT_USAGE;
    }
  }
  if (!args.has("name") || (t.kind == KIND::MSG && !args.has("number"))) {
    ERR(t.kind == KIND::USER ? "add needs --name" : "add needs --name (hashed) and --number (the key)");
    return EXIT_USAGE;
  }
  record[0] = args.has("deleted") ? 1 : 0;

  BLOCK b(t);
  if (!OPEN_BLOCK(b, t)) return EXIT_TROUBLE;
  std::string name = args.get("name");
  if (!set_string_key(b, name)) return EXIT_USAGE;
  uint32_t number = 0;
  if (t.kind == KIND::USER) {
    std::memcpy(b->USER_REC, record, sizeof(dram::USER_RECORD));
    number = b->USER_REC->USER_CALLER_NO;
  } else {
    std::memcpy(b->USER_MSG_REC, record, sizeof(dram::USER_MSG_RECORD));
    number = b->USER_MSG_REC->USER_MSG_CALLER_NO;
    b->BINARY_KEY = number;
  }
  int16_t status = b.op(args.has("no-reuse") ? dram::DRAM_CODE_ADD_NO_SCAN : dram::DRAM_CODE_ADD);
  if (status == 0) {
    OUT("added " + key_shown(t, name, number) + " as record " + std::to_string(b->DATFPOS / b->DAT_RECSIZE) +
        " in slot " + std::to_string(b->IDXFPOS / sizeof(dram::IDX_RECORD)) + "\n");
    return EXIT_OK;
  }
  if (status == -1) {
    ERR("not added: " + key_shown(t, name, number) +
        " belongs to a live record already, or the index has no free slot on its probe sequence");
    return EXIT_NO;
  }
  return engine_failure("add", status);
}

int CMD_READ(const ARGS& args, HOST_DRIVES* drives) {
  TARGET t;
  if (!TARGET_OF(args, drives, &t)) return EXIT_USAGE;
  bool by_hash = args.has("hash");
  if (by_hash ? args.positional.size() != 1 || !args.has("number")
              : args.positional.size() != 2 || (t.kind == KIND::MSG && !args.has("number"))) {
    ERR(by_hash ? "read --hash needs --number and no NAME"
                : t.kind == KIND::USER ? "read needs a NAME" : "read needs a NAME (hashed) and --number (the key)");
    return EXIT_USAGE;
  }
  uint32_t number = 0, hash = 0;
  if (args.has("number") && !number_option(args, "number", 0xFFFFFFFF, &number)) return EXIT_USAGE;
  if (by_hash && !number_option(args, "hash", 0xFFFF, &hash)) return EXIT_USAGE;

  BLOCK b(t);
  if (!OPEN_BLOCK(b, t)) return EXIT_TROUBLE;
  b->BINARY_KEY = number;
  int16_t status;
  if (by_hash) {
    b->HASH_KEY = static_cast<uint16_t>(hash);
    status = b.op(dram::DRAM_CODE_READ_HASH);
  } else {
    if (!set_string_key(b, args.positional[1])) return EXIT_USAGE;
    status = b.op(dram::DRAM_CODE_READ);
  }
  if (status == -1) {
    ERR("not found");
    return EXIT_NO;
  }
  if (status < 0) return engine_failure("read", status);
  const uint8_t* record = t.kind == KIND::USER ? reinterpret_cast<const uint8_t*>(b->USER_REC)
                                               : reinterpret_cast<const uint8_t*>(b->USER_MSG_REC);
  if (args.has("csv")) {
    OUT(CSV_HEADER(t.kind) + CSV_LINE(t.kind, b->IDX_REC->HASH_PTR, record));
  } else {
    OUT(RECORD_BLOCK(t.kind, record,
                     {{"record", std::to_string(b->IDX_REC->HASH_PTR)},
                      {"status", status == 0 ? "live" : "deleted"},
                      {"slot", std::to_string(b->IDXFPOS / sizeof(dram::IDX_RECORD))}}));
  }
  return EXIT_OK;
}

int CMD_DELETE(const ARGS& args, HOST_DRIVES* drives) {
  return change_flag(args, drives, dram::DRAM_CODE_DELETE);
}

int CMD_UNDELETE(const ARGS& args, HOST_DRIVES* drives) {
  return change_flag(args, drives, dram::DRAM_CODE_UNDELETE);
}

int CMD_REBUILD(const ARGS& args, HOST_DRIVES* drives) {
  TARGET t;
  if (!TARGET_OF(args, drives, &t)) return EXIT_USAGE;
  BLOCK b(t);
  if (!OPEN_BLOCK(b, t)) return EXIT_TROUBLE;
  int16_t status = b.op(dram::DRAM_CODE_REORG);
  if (status != 0) return engine_failure("rebuild", status);
  OUT("rebuilt the index of " + t.shown + "\n");
  return EXIT_OK;
}

}  // namespace dram_tool
