// The engine on arbitrary files: a key type, the index's bytes (a table of
// up to 503 slots, which the enlargement may grow) and the data file's (a
// message area's may be stretched, below), then a list of operations, each
// run through the dispatcher (and the repair and recovery) on a locking
// block; among them, a failure armed at one of the next calls of a kind,
// and a power cut. Nothing may crash or read out of bounds whatever the
// files hold; and a pair in which the checker finds nothing must stay so
// through any operations, or find only leftovers of an interrupted
// operation once a call failed or the power was cut.
//
// The files are on the in-memory disk (MemEnv), fast enough for many
// thousand inputs a second; built with DRAM_FUZZ_FILES they are real files
// in a scratch directory (no power cut there), as dram_fuzz_files replays
// the same inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "dram/check.h"
#include "dram/dram.h"
#include "dram/repair.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/support/fake_env.h"
#include "tests/support/mem_env.h"

namespace {

using Call = testing_support::FakeEnv::Call;

#ifdef DRAM_FUZZ_FILES
constexpr bool IN_MEMORY = false;
#else
constexpr bool IN_MEMORY = true;
#endif

// The layers of the scratch world: quiet output and drives T: and C:; the
// disk in memory (or the scratch directory); failures on demand and a clock
// that a wait advances. Each input gets a disk and a fault layer of its own,
// freed at its end: no input sees what an earlier one left, and an input's
// allocations balance, so libFuzzer runs its costly leak check again only
// when something did leak.
struct World {
  fuzzing::FuzzEnv scratch;
  std::optional<testing_support::MemEnv> disk;
  std::optional<testing_support::FakeEnv> faults;
  void begin() {
    if (IN_MEMORY) disk.emplace();
    faults.emplace();
  }
  void end() {
    faults.reset();
    disk.reset();
  }
  void reset() {
    for (int c = 0; c < static_cast<int>(Call::Count_); ++c) faults->fail(static_cast<Call>(c), 0);
    faults->short_write(0, 0);
    faults->out.clear();
    faults->console.clear();
  }
};

// An op byte from FIRST_FAULT on arms a failure or cuts the power; below it
// the op is one of the ten operations of run_one.
constexpr uint8_t FIRST_FAULT = 240;

// A message area's data file is stretched when bit 1 of the input's first
// byte is set: its records after the placeholder are repeated until it holds
// STRETCHED of them, the most a 503-slot table holds before an add enlarges
// it; copy r takes r as its caller's number, and its own record's hash code
// plus r, so that the copies are distinct keys on uncrowded sequences. An
// input of 4 KB (libFuzzer's length) holds no more than 255 records of its
// own, so without it no add would enlarge the index. A stretched file that
// comes with no index gets one from a recovery before the operations
// (index_stretched), and that pair is the one held to the rule: the next
// add of a new caller enlarges the index.
constexpr size_t STRETCHED = dram::PRIME[0] * 3 / 4;
bool stretch(std::string* ctl) {
  constexpr size_t size = sizeof(dram::USER_MSG_RECORD);
  constexpr size_t number_at = offsetof(dram::USER_MSG_RECORD, USER_MSG_CALLER_NO);
  constexpr size_t code_at = offsetof(dram::USER_MSG_RECORD, USER_MSG_HASH_CODE);
  const size_t own = ctl->size() < size ? 0 : ctl->size() / size - 1;  // after the placeholder
  if (own == 0 || own >= STRETCHED) return false;
  ctl->resize((own + 1) * size);
  for (uint32_t r = static_cast<uint32_t>(own) + 1; r <= STRETCHED; ++r) {
    std::string copy = ctl->substr((1 + (r - 1) % own) * size, size);
    uint32_t code = static_cast<uint8_t>(copy[code_at]) | static_cast<uint8_t>(copy[code_at + 1]) << 8;
    code += r;
    for (int i = 0; i < 4; ++i) copy[number_at + i] = static_cast<char>(r >> 8 * i);
    for (int i = 0; i < 2; ++i) copy[code_at + i] = static_cast<char>(code >> 8 * i);
    ctl->append(copy);
  }
  return true;
}

// The operations that take in the whole pair (the rebuild, the repair, the
// recovery: op % 10 from 6 to 8) cost about the square of the records when
// their sequences are crowded. Each is charged the records of the data file
// as laid out (at least 1), and an input runs them while they come to at
// most HEAVY_RECORDS (a stretched pair's recovery before them counts as
// the first); any further one is passed over, its bytes read. A small
// pair still takes every one it asks for; without the bound a few
// inputs of 32 recoveries of a crowded table cost a hundred times the
// median input, and a run whose corpus gathers them spends its time there.
constexpr size_t HEAVY_RECORDS = 1024;
bool heavy(uint8_t op) { return op % 10 >= 6 && op % 10 <= 8; }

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

int16_t read_pair(bool user, dram::PAIR_BYTES* files) {
  struct dram::DRAM* b = new_block(user);
  int16_t r = dram::read_named_pair(b, files);
  dram::RELEASE_FCB(b);
  return r;
}

dram::PAIR_BYTES pair_of(const std::string& idx, const std::string& ctl) {
  dram::PAIR_BYTES files;
  files.idx.assign(idx.begin(), idx.end());
  files.ctl.assign(ctl.begin(), ctl.end());
  files.idx_length = static_cast<uint32_t>(idx.size());
  files.ctl_length = static_cast<uint32_t>(ctl.size());
  return files;
}

// What the checker finds in a pair that broke the rule, for the one who
// replays the input.
void print_faults(bool user, const dram::PAIR_BYTES* files) {
  if (files == nullptr) {
    std::fprintf(stderr, "the pair does not open\n");
    return;
  }
  dram::CHECK_REPORT report;
  dram::check_files(user ? dram::KEY_USER : dram::KEY_USER_MSG, user ? 176 : 16, *files, &report, false);
  for (const dram::CHECK_FAULT& f : report.faults) {
    std::fprintf(stderr, "%s (%s)\n", f.text.c_str(), dram::CAUSE_TEXT(f.cause));
  }
}

// Lays the pair out, on the disk in memory or as files.
void lay_out(World& world, bool user, const std::string& idx, const std::string& ctl) {
  std::string name = user ? "USER" : "USER_MSG";
  if (IN_MEMORY) {
    world.disk->load({{"T:\\" + name + ".IDX", idx}, {"T:\\" + name + ".CTL", ctl}});
    return;
  }
  std::string base = world.scratch.dir().file(name);
  for (const char* ext : {".NDX", ".BAK"}) std::remove((base + ext).c_str());
  testing_support::write_file(base + ".IDX", idx);
  testing_support::write_file(base + ".CTL", ctl);
}

// Op bytes FIRST_FAULT + k: for k < 14 the call of kind k a few calls on
// (the arg's low bits) fails, with EIO or with a lock refusal; else the
// power is cut, keeping some first part of the changes not synced, and
// the block opens the pair again.
void run_fault(World& world, struct dram::DRAM* b, uint8_t op, uint8_t arg) {
  int kind = op - FIRST_FAULT;
  if (kind < static_cast<int>(Call::Count_)) {
    int err = arg & 0x80 ? dos::ERR_LOCKED : dos::ERR_IO;
    world.faults->fail(static_cast<Call>(kind), 1 + (arg & 0x1f), err, arg & 0x40 ? -1 : 1);
    return;
  }
  if (!IN_MEMORY) return;
  testing_support::MemEnv::Image image = world.disk->cut(arg % (world.disk->pending() + 1));
  world.reset();
  if (b->DRAM_STATUS != 0) dram::DRAM(dram::DRAM_CODE_CLOSE, b);
  world.disk->load(image);
  dram::DRAM(dram::DRAM_CODE_OPEN, b);
}

// The recovery of a stretched pair given without an index; idx and ctl
// become the pair it left.
void index_stretched(bool user, std::string* idx, std::string* ctl) {
  struct dram::DRAM* other = new_block(user);
  dram::RECOVER_REPORT report;
  dram::recover_index(other, &report);
  dram::RELEASE_FCB(other);
  dram::PAIR_BYTES files;
  if (read_pair(user, &files) != 0) return;
  idx->assign(files.idx.begin(), files.idx.end());
  ctl->assign(files.ctl.begin(), files.ctl.end());
}

// Whether the pair as the operations left it breaks the rule: it must be as
// the checker found it before them (only leftovers once a call failed or
// the power was cut) when it was found clean. Only a pair found wanting
// afterwards is checked as it was before (most inputs are not clean, and
// then either answer is cheap); the faults found are printed when it broke.
bool broken(bool user, const std::string& idx, const std::string& ctl, bool faulted) {
  int16_t keytype = user ? dram::KEY_USER : dram::KEY_USER_MSG, recsize = user ? 176 : 16;
  dram::PAIR_BYTES after;
  bool read = read_pair(user, &after) == 0;
  if (read && dram::pair_is_sound(keytype, recsize, after, faulted)) return false;
  dram::PAIR_BYTES before = pair_of(idx, ctl);
  if (!dram::pair_is_sound(keytype, recsize, before, false)) return false;
  print_faults(user, read ? &after : nullptr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  world.begin();
  fuzzing::Input in(data, size);
  uint8_t kind = in.byte();
  bool user = kind % 2 == 0;
  std::string idx = in.piece(6 * 504);
  std::string ctl = in.piece(176 * 64);
  bool stretched = !user && (kind & 2) != 0 && stretch(&ctl);
  lay_out(world, user, idx, ctl);
  const bool recovered = stretched && idx.empty();
  if (recovered) index_stretched(user, &idx, &ctl);

  struct dram::DRAM* b = new_block(user);
  dram::DRAM(dram::DRAM_CODE_OPEN, b);
  bool faulted = false;
  const size_t charge = std::max<size_t>(1, ctl.size() / (user ? 176 : 16));
  size_t heavy_records = recovered ? charge : 0;  // that recovery was the first heavy op
  for (int n = 0; n < 32 && !in.empty(); ++n) {
    uint8_t op = in.byte(), arg = in.byte();
    if (op >= FIRST_FAULT) {
      run_fault(world, b, op, arg);
      faulted = true;
    } else if (!heavy(op) || (heavy_records += charge) <= HEAVY_RECORDS) {
      run_one(b, user, op, arg);
    }
  }
  world.reset();
  if (b->DRAM_STATUS != 0) dram::DRAM(dram::DRAM_CODE_CLOSE, b);
  dram::RELEASE_FCB(b);

  if (broken(user, idx, ctl, faulted)) __builtin_trap();
  world.end();
  return 0;
}
