// The engine on arbitrary files: a key type, the index's bytes (a table of
// up to 503 slots, which the enlargement may grow) and the data file's,
// then a list of operations, each run through the dispatcher (and the
// repair and recovery) on a locking block. Nothing may crash or read out of
// bounds whatever the files hold; and a pair in which the checker finds
// nothing must stay so through any operations.

#include <cstdint>
#include <cstring>
#include <string>

#include "dram/check.h"
#include "dram/dram.h"
#include "dram/repair.h"
#include "tests/fuzz/fuzz_env.h"

namespace {

const char* const NAMES[] = {"ALICE", "BOB", "CARL", "DORA", "MARY SMITH8", "PETE FIELD20", "K6", "K7"};
constexpr int KEYS = 8;

struct dram::DRAM* new_block(bool user) {
  struct dram::DRAM* b = dram::ALLOCATE_FCB();
  b->RECORD_LOCKING = 1;
  std::strcpy(b->DRAM_PATH, "T:");
  std::strcpy(b->DRAM_FNAME, user ? "USER" : "USER_MSG");
  b->DAT_RECSIZE = user ? 176 : 16;
  b->DAT_KEYPOS = user ? 1 : 5;
  b->DAT_KEYTYPE = user ? dram::KEY_USER : dram::KEY_USER_MSG;
  return b;
}

void set_key(struct dram::DRAM* b, int k, uint8_t flags) {
  std::memset(b->USER_REC, 0, sizeof *b->USER_REC);
  std::memset(b->USER_MSG_REC, 0, sizeof *b->USER_MSG_REC);
  std::strcpy(b->STRING_KEY, NAMES[k]);
  std::strcpy(b->USER_REC->USER_NAME, NAMES[k]);
  b->USER_REC->USER_DELETED = flags & 1;
  b->USER_REC->USER_BANNED = (flags >> 1) & 1;
  b->USER_REC->USER_CALLER_NO = static_cast<uint32_t>(k);
  b->USER_MSG_REC->USER_MSG_DELETED = flags & 1;
  b->USER_MSG_REC->USER_MSG_CALLER_NO = static_cast<uint32_t>(k);
  b->BINARY_KEY = static_cast<uint32_t>(k);
  b->HASH_KEY = static_cast<uint16_t>(flags << 8 | k);
}

// One operation; the block may be closed by it and is open after it when
// the pair opens at all.
void run_one(struct dram::DRAM* b, bool user, uint8_t op, uint8_t arg) {
  set_key(b, arg % KEYS, static_cast<uint8_t>(arg / KEYS));
  static const int16_t codes[] = {dram::DRAM_CODE_ADD,    dram::DRAM_CODE_ADD_NO_SCAN, dram::DRAM_CODE_READ,
                                  dram::DRAM_CODE_READ_HASH, dram::DRAM_CODE_DELETE,   dram::DRAM_CODE_UNDELETE,
                                  dram::DRAM_CODE_REORG};
  switch (op % 10) {
    case 7: {
      struct dram::DRAM* other = new_block(user);
      dram::REPAIR_REPORT report;
      dram::repair_database(other, &report);
      dram::RELEASE_FCB(other);
      break;
    }
    case 8: {
      struct dram::DRAM* other = new_block(user);
      dram::RECOVER_REPORT report;
      dram::recover_index(other, &report);
      dram::RELEASE_FCB(other);
      break;
    }
    case 9: dram::DRAM(dram::DRAM_CODE_CLOSE, b); break;
    default: dram::DRAM(codes[op % 10], b);
  }
  if (b->DRAM_STATUS == 0) dram::DRAM(dram::DRAM_CODE_OPEN, b);
}

int16_t check(bool user, dram::CHECK_REPORT* report) {
  struct dram::DRAM* b = new_block(user);
  int16_t r = dram::DRAM_CHECK(b, report);
  dram::RELEASE_FCB(b);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::FuzzEnv env;
  fuzzing::Input in(data, size);
  bool user = in.byte() % 2 == 0;
  std::string base = env.dir().file(user ? "USER" : "USER_MSG");
  for (const char* ext : {".NDX", ".BAK"}) std::remove((base + ext).c_str());
  testing_support::write_file(base + ".IDX", in.piece(6 * 504));
  testing_support::write_file(base + ".CTL", in.piece(176 * 64));
  dram::CHECK_REPORT before;
  bool clean = check(user, &before) == 0 && before.faults.empty();

  struct dram::DRAM* b = new_block(user);
  dram::DRAM(dram::DRAM_CODE_OPEN, b);
  for (int n = 0; n < 32 && !in.empty(); ++n) {
    uint8_t op = in.byte();
    run_one(b, user, op, in.byte());
  }
  if (b->DRAM_STATUS != 0) dram::DRAM(dram::DRAM_CODE_CLOSE, b);
  dram::RELEASE_FCB(b);

  dram::CHECK_REPORT after;
  if (clean && (check(user, &after) != 0 || !after.faults.empty())) __builtin_trap();
  return 0;
}
