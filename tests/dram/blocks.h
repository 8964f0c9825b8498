// Helpers for tests that drive the engine: a temporary directory mapped as
// drive T: under a FakeEnv, and a control block set up for USER or USER_MSG.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "dos/dos.h"
#include "dram/dram.h"
#include "tests/dram/fixture.h"
#include "tests/support/fake_env.h"

namespace dram_testing {

// A fresh directory as drive T:, with the fake clock and fault injection.
class DramTest : public ::testing::Test {
 protected:
  DramTest() { fake.set_var("DOS_DRIVE_T", dir.path()); }

  // Host path of a file in the directory.
  std::string file(const std::string& name) const { return dir.file(name); }

  testing_support::TempDir dir;
  testing_support::FakeEnv fake;
};

// A block from ALLOCATE_FCB for T:\USER (176-byte records keyed by name) or
// T:\USER_MSG (16-byte records keyed by number), closed and released with
// the object.
class Block {
 public:
  enum Kind { User, Msg };
  explicit Block(Kind kind, int16_t locking = 0) : b(dram::ALLOCATE_FCB()) {
    b->RECORD_LOCKING = locking;
    std::strcpy(b->DRAM_PATH, "T:");
    std::strcpy(b->DRAM_FNAME, kind == User ? "USER" : "USER_MSG");
    b->DAT_RECSIZE = kind == User ? 176 : 16;
    b->DAT_KEYPOS = kind == User ? 1 : 5;
    b->DAT_KEYTYPE = kind == User ? dram::KEY_USER : dram::KEY_USER_MSG;
  }
  ~Block() {
    if (b->DRAM_STATUS != 0) dram::DRAM(dram::DRAM_CODE_CLOSE, b);
    dram::RELEASE_FCB(b);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  struct dram::DRAM* operator->() const { return b; }
  int16_t op(int16_t code) const { return dram::DRAM(code, b); }
  // Code 4 for the key (and, for USER_MSG, the caller's number).
  int16_t read(const char* key, uint32_t number = 0) const {
    std::strcpy(b->STRING_KEY, key);
    b->BINARY_KEY = number;
    return op(dram::DRAM_CODE_READ);
  }
  // Add (code 3, or code 7) of the caller's record as the fixture writer
  // lays it out: a USER record keyed by the name, or a USER_MSG record
  // hashed by the name and keyed by the number.
  int16_t add(const dram_fixture::Caller& c, int16_t code = dram::DRAM_CODE_ADD) const {
    std::string r = b->DAT_KEYTYPE == dram::KEY_USER ? dram_fixture::user_record(c) : dram_fixture::msg_record(c);
    std::memcpy(b->DAT_KEYTYPE == dram::KEY_USER ? static_cast<void*>(b->USER_REC) : b->USER_MSG_REC, r.data(),
                r.size());
    std::strcpy(b->STRING_KEY, c.name.c_str());
    b->BINARY_KEY = c.number;
    return op(code);
  }
  // An operation by name: delete (code 10) or undelete (code 11).
  int16_t by_name(int16_t code, const char* name) const {
    std::strcpy(b->STRING_KEY, name);
    return op(code);
  }

  struct dram::DRAM* const b;
};

// Whether this system renames a file over one that a handle holds open, as
// the index swap asks, tried in the DOS directory dir. Linux does, and so
// does Windows 10 on NTFS; Wine refuses, and the engine then keeps the old
// index whole: a rebuild says the index is in use, an enlargement waits.
// The handle holds a lock, as another process's would be asked about: the
// Windows layer steps this process's own unlocked handles aside.
inline bool swaps_over_open_files(const std::string& dir) {
  const std::string held = dir + "\\SWAPOLD.TMP", fresh = dir + "\\SWAPNEW.TMP";
  dos::close(dos::open(fresh.c_str(), dos::OPEN_READWRITE | dos::OPEN_DENYNONE | dos::OPEN_CREATE));
  dos::Handle h = dos::open(held.c_str(), dos::OPEN_READWRITE | dos::OPEN_DENYNONE | dos::OPEN_CREATE);
  dos::lock(h, 0, 1);
  bool swapped = dos::replace(fresh.c_str(), held.c_str()) == 0;
  dos::close(h);
  dos::remove(held.c_str());
  dos::remove(fresh.c_str());
  return swapped;
}

// The database a torture starts from, written at base_path (.CTL and .IDX):
// BASE 1 to BASE n, n short_of_growth records short of 3/4 of the table, so
// that the run enlarges it. Where the system swaps over open files
// (swaps_over_open_files) the table has 503 slots; where it does not, an
// enlargement may wait, and 2017 slots hold the whole run.
struct TortureStart {
  uint16_t table;
  int base;  // the records written
};
inline TortureStart write_torture_start(const std::string& base_path, bool swaps, int short_of_growth) {
  const uint16_t table = swaps ? 503 : 2017;
  const int base = table * 3 / 4 - short_of_growth;
  dram_fixture::Database db(176, table);
  for (int i = 1; i <= base; ++i) db.add_user({"BASE " + std::to_string(i), static_cast<uint32_t>(i)});
  db.write(base_path);
  return {table, base};
}

// After a torture: every record write_torture_start wrote reads back
// through blk (open), and one owning slot leads to it live (live: the live
// names and their counts, index_check::live_names).
inline void expect_torture_start_kept(const Block& blk, const std::map<std::string, int>& live, int base) {
  for (int i = 1; i <= base; ++i) {
    std::string name = "BASE " + std::to_string(i);
    EXPECT_EQ(blk.read(name.c_str()), 0) << name;
    auto it = live.find(name);
    EXPECT_EQ(it == live.end() ? 0 : it->second, 1) << name;
  }
}

}  // namespace dram_testing
