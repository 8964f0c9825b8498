// The dispatcher's table, block life, names, create, open, close, work
// files and the console report.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dos/dos.h"
#include "dram/dram.h"
#include "dram/fileio.h"
#include "dram/open.h"
#include "dram/probe.h"
#include "tests/dram/blocks.h"
#include "tests/dram/fixture.h"

namespace {

using namespace dram;
using dram_testing::Block;
using dram_testing::DramTest;
using testing_support::FakeEnv;
using testing_support::read_file;
using testing_support::write_file;

// Sums the fake's counters over every call kind below Count_, so a test can show that an operation
// made no system call by comparing the totals before and after it.
int total_calls(const FakeEnv& fake) {
  int n = 0;
  for (int c = 0; c < static_cast<int>(FakeEnv::Call::Count_); ++c) n += fake.calls(static_cast<FakeEnv::Call>(c));
  return n;
}

// A new block must already hold its record buffers, and its release must accept a null pointer as
// well as a block that was never opened.
TEST(BlockTest, NewBlockIsClosedAndZeroedWithItsBuffers) {
  struct DRAM* b = ALLOCATE_FCB();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->DRAM_STATUS, 0);
  EXPECT_EQ(b->RECORD_LOCKING, 0);
  EXPECT_EQ(b->DAT_LOCK_ACTIVE, 0);
  EXPECT_EQ(b->IDX_LOCK_ACTIVE, 0);
  EXPECT_STREQ(b->STRING_KEY, "");
  EXPECT_STREQ(b->DRAM_PATH, "");
  ASSERT_NE(b->USER_REC, nullptr);
  ASSERT_NE(b->USER_MSG_REC, nullptr);
  ASSERT_NE(b->IDX_REC, nullptr);
  RELEASE_FCB(b);
  RELEASE_FCB(nullptr);
}

TEST(NamesTest, BuildFilenames) {
  struct Case { const char* path; const char* fname; bool ok; const char* dat; const char* idx; };
  // A backslash is put between path and name only when the path is not empty and does not already
  // end in one. Letter case is kept as given.
  const Case cases[] = {
      {"C:\\GT", "USER", true, "C:\\GT\\USER.CTL", "C:\\GT\\USER.IDX"},
      {"C:\\GT\\", "USER", true, "C:\\GT\\USER.CTL", "C:\\GT\\USER.IDX"},
      {"", "USER", true, "USER.CTL", "USER.IDX"},
      {"c:\\gt\\msg\\area1", "user_msg", true, "c:\\gt\\msg\\area1\\user_msg.CTL", "c:\\gt\\msg\\area1\\user_msg.IDX"},
      // 70 + 1 + 4 + 4 = 79 characters fit; one more does not.
      {"C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "USER", true,
       "C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\USER.CTL",
       "C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\USER.IDX"},
      {"C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "USERS", false, "", ""},
  };
  for (const Case& c : cases) {
    struct DRAM b {};
    std::strcpy(b.DRAM_PATH, c.path);
    std::strcpy(b.DRAM_FNAME, c.fname);
    // DAT_FILE and IDX_FILE outlive a call, so they are emptied before each case. Otherwise the
    // names of the case before could still be there when the refused one is expected to leave both
    // empty.
    std::strcpy(DAT_FILE, "");
    std::strcpy(IDX_FILE, "");
    EXPECT_EQ(BUILD_FILENAMES(&b), c.ok) << c.path;
    EXPECT_STREQ(DAT_FILE, c.dat);
    EXPECT_STREQ(IDX_FILE, c.idx);
  }
  struct DRAM b {};
  // The name fills its field to the last byte, so BUILD_FILENAMES must refuse it rather than take
  // the bytes of the next field as part of the name.
  std::memset(b.DRAM_FNAME, 'A', sizeof b.DRAM_FNAME);  // no terminator in the field
  EXPECT_FALSE(BUILD_FILENAMES(&b));
}

TEST(NamesTest, OpenModeAddsDenyNoneFromDos3On) {
  FakeEnv fake;
  struct Case { uint16_t version; unsigned mode; };
  // The major version is in the high byte: 0x021E is 2.30 and gets plain read/write, 0x02, while
  // 0x0300 is the first to get the deny-none sharing bit 0x40 as well, giving 0x42.
  for (Case c : {Case{0x0200, 0x02}, Case{0x021E, 0x02}, Case{0x0300, 0x42}, Case{0x070A, 0x42}}) {
    fake.set_version(c.version);
    EXPECT_EQ(O_MODE(dos::OPEN_READWRITE), c.mode) << std::hex << c.version;
  }
}

using CreateTest = DramTest;

TEST_F(CreateTest, CreateWritesAnEmptyIndexAndThePlaceholderAndOpens) {
  for (Block::Kind kind : {Block::User, Block::Msg}) {
    Block blk(kind);
    EXPECT_EQ(blk.op(DRAM_CODE_CREATE), 0);
    EXPECT_EQ(blk->DRAM_STATUS, 1);
    std::string base = file(kind == Block::User ? "USER" : "USER_MSG");
    // The smallest table has 503 positions; with the header slot that is 504 slots of 6 bytes,
    // 3024 in all. All zero means no slot in use and a record count of 0.
    EXPECT_EQ(read_file(base + ".IDX"), std::string(3024, '\0'));
    EXPECT_EQ(read_file(base + ".CTL"), std::string(kind == Block::User ? 176 : 16, '\0'));
    // A new database answers every read with -1 after one probe.
    int reads = fake.calls(FakeEnv::Call::Read);
    EXPECT_EQ(blk.read("abc", 1), -1);
    EXPECT_EQ(fake.calls(FakeEnv::Call::Read) - reads, 1);
    // The key is hashed in upper case: "ABC" gives 0x3994, or 14740, and 14740 mod 503 is table
    // position 153. Behind the header that is slot 154, at byte 154 * 6 = 924.
    EXPECT_EQ(blk->IDXFPOS, 924u);
    EXPECT_EQ(blk.op(DRAM_CODE_CREATE), 2);  // already open
    EXPECT_EQ(blk->DRAM_STATUS, 1);
  }
}

// Runs once with each file as the obstacle, since create must undo its work whichever of the two
// it fails on, without touching the file that was there.
TEST_F(CreateTest, CreateOverAnExistingFileRefusesAndLeavesNoPartner) {
  for (const char* existing : {"USER.CTL", "USER.IDX"}) {
    std::string other = std::strcmp(existing, "USER.CTL") == 0 ? "USER.IDX" : "USER.CTL";
    write_file(file(existing), "keep me");
    int opens = fake.calls(FakeEnv::Call::Open), closes = fake.calls(FakeEnv::Call::Close);
    {
      Block blk(Block::User);
      EXPECT_EQ(blk.op(DRAM_CODE_CREATE), 2);
      EXPECT_EQ(blk->DRAM_STATUS, 0);
    }
    // Two opens are expected in both rounds, so the second file is attempted even when the first
    // is refused. The partner is therefore really created, and has to be closed and removed again.
    EXPECT_EQ(fake.calls(FakeEnv::Call::Open) - opens, 2);
    EXPECT_EQ(fake.calls(FakeEnv::Call::Close) - closes, 1);  // the partner's handle
    EXPECT_EQ(read_file(file(existing)), "keep me");
    EXPECT_FALSE(dos::file_exists(("T:\\" + other).c_str())) << other;

    // With the obstacle gone, create can be tried again.
    ASSERT_EQ(dos::remove(("T:\\" + std::string(existing)).c_str()), 0);
    Block blk(Block::User);
    EXPECT_EQ(blk.op(DRAM_CODE_CREATE), 0);
    EXPECT_EQ(blk.op(DRAM_CODE_CLOSE), 0);
    // Both files go before the next round, which must start with nothing but its own obstacle in
    // the directory.
    ASSERT_EQ(dos::remove("T:\\USER.CTL"), 0);
    ASSERT_EQ(dos::remove("T:\\USER.IDX"), 0);
  }
}

TEST_F(CreateTest, CreateThatCannotWriteRemovesBothFiles) {
  // Create writes the index one slot at a time, 504 writes for the header and 503 positions, so
  // write 505 is the data file's placeholder record.
  for (int nth : {1, 300, 505}) {  // the first index slot, one in the middle, the placeholder
    fake.short_write(nth, 0);
    Block blk(Block::User);
    EXPECT_EQ(blk.op(DRAM_CODE_CREATE), 2) << nth;
    EXPECT_EQ(blk->DRAM_STATUS, 0);
    EXPECT_FALSE(dos::file_exists("T:\\USER.CTL"));
    EXPECT_FALSE(dos::file_exists("T:\\USER.IDX"));
  }
}

TEST_F(CreateTest, UnusableRecordSizeOrNameCreatesAndOpensNothing) {
  struct Case { int16_t recsize, keytype; const char* fname; };
  const Case cases[] = {
      {0, KEY_USER_MSG, "USER"}, {257, 2, "USER"}, {16, KEY_USER, "USER"}, {15, KEY_USER_MSG, "USER"},
      {176, KEY_USER, "A_NAME_TOO_LONG"},  // fits its field, but with the path not in 79
  };
  for (const Case& c : cases) {
    Block blk(Block::User);
    blk->DAT_RECSIZE = c.recsize;
    blk->DAT_KEYTYPE = c.keytype;
    std::strcpy(blk->DRAM_FNAME, c.fname);
    // Only the long name gets this path: 63 characters, a backslash, 15 for the name and 4 for the
    // extension make 83, over the limit of 79. The other cases must fail on record size and key
    // type alone.
    if (std::strlen(c.fname) > 4) std::strcpy(blk->DRAM_PATH, std::string("T:\\" + std::string(60, 'x')).c_str());
    EXPECT_EQ(blk.op(DRAM_CODE_CREATE), 2) << c.recsize;
    EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 1) << c.recsize;
    EXPECT_EQ(blk->DRAM_STATUS, 0);
  }
  // No open at all, so size, key type and name are checked before either file is touched.
  EXPECT_EQ(fake.calls(FakeEnv::Call::Open), 0);
}

using OpenTest = DramTest;

TEST_F(OpenTest, StatusTableOfOpenAndClose) {
  dram_fixture::Database(176).write(file("USER"));
  Block blk(Block::User);
  EXPECT_EQ(blk.op(DRAM_CODE_CLOSE), 4);
  EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  EXPECT_EQ(blk->DRAM_STATUS, 1);
  EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 3);
  EXPECT_EQ(blk->DRAM_STATUS, 1);
  EXPECT_EQ(blk.op(DRAM_CODE_CLOSE), 0);
  EXPECT_EQ(blk.op(DRAM_CODE_CLOSE), 4);
  EXPECT_EQ(blk->DRAM_STATUS, 0);
  EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 0);  // a closed block opens again
  // Each successful open takes two handles and the one successful close returns two. The refused
  // calls, 3 for already open and 4 for not open, add nothing to either count.
  EXPECT_EQ(fake.calls(FakeEnv::Call::Open), 4);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Close), 2);
}

TEST_F(OpenTest, CodesWithoutAnOperationReturnOneAndTouchNothing) {
  dram_fixture::Database(176).write(file("USER"));
  Block blk(Block::User);
  ASSERT_EQ(blk.op(DRAM_CODE_OPEN), 0);
  // With a key in place, a code wrongly passed on to a key operation would have something to work
  // on and would show in the call count or in the block's bytes.
  std::strcpy(blk->STRING_KEY, "abc");
  struct DRAM before = *blk.b;
  int calls = total_calls(fake);
  for (int16_t code : {6, 8, 12, -1, -32768, 32767}) EXPECT_EQ(blk.op(code), 1) << code;
  EXPECT_EQ(total_calls(fake), calls);
  EXPECT_EQ(std::memcmp(&before, blk.b, sizeof before), 0);
}

TEST_F(OpenTest, MissingPartnerFailsAndLeavesNoHandleOpen) {
  for (const char* present : {"USER.CTL", "USER.IDX"}) {
    // 3024 zero bytes are a valid empty index, so when USER.IDX is the file present, open can fail
    // only for want of USER.CTL.
    write_file(file(present), std::string(3024, '\0'));
    int closes = fake.calls(FakeEnv::Call::Close);
    Block blk(Block::User);
    EXPECT_EQ(blk.op(DRAM_CODE_OPEN), 1);
    EXPECT_EQ(blk->DRAM_STATUS, 0);
    // Counted while the block still exists, so it is the failed open itself that closes the
    // partner's handle, not the block's release.
    EXPECT_EQ(fake.calls(FakeEnv::Call::Close) - closes, 1);
    ASSERT_EQ(dos::remove(("T:\\" + std::string(present)).c_str()), 0);
  }
}

TEST_F(OpenTest, MalformedIndexIsRefusedByItsLength) {
  struct Case { size_t length; int16_t status; };
  // A valid length is a multiple of 6 whose slot count, less the header, is one of the table
  // sizes: 12108 / 6 - 1 = 2017 and 192708 / 6 - 1 = 32117. A length of 6 is a header without a
  // table.
  const Case cases[] = {
      {0, 1}, {6, 1}, {11, 1}, {3025, 1}, {3023, 1},
      {3018, 1},   // 502 slots: not a table size
      {12, 1},     // one slot
      {3024, 0}, {12108, 0}, {192708, 0},
  };
  for (const Case& c : cases) {
    write_file(file("USER.CTL"), std::string(176, '\0'));
    write_file(file("USER.IDX"), std::string(c.length, '\0'));
    int closes = fake.calls(FakeEnv::Call::Close);
    Block blk(Block::User);
    EXPECT_EQ(blk.op(DRAM_CODE_OPEN), c.status) << c.length;
    if (c.status == 0) {
      EXPECT_EQ(blk.read("nobody"), -1);
      EXPECT_EQ(TABLE_SIZE(static_cast<int32_t>(c.length)), (c.length / 6) - 1);
    } else {
      EXPECT_EQ(blk->DRAM_STATUS, 0);
      // The length is judged only after both files are open, so a refusal has two handles to give
      // back.
      EXPECT_EQ(fake.calls(FakeEnv::Call::Close) - closes, 2);
    }
  }
}

using WorkFileTest = DramTest;

// A missing directory does not go away by waiting, so there is one attempt and no retry. The
// single 2000 ms delay comes with the message, which goes to the console and not to standard
// output.
TEST_F(WorkFileTest, CreatefileReportsAMissingDirectoryAtOnce) {
  EXPECT_EQ(CREATEFILE("T:\\NODIR\\USER.NDX"), -1);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Open), 1);
  EXPECT_EQ(fake.sleep_calls(), 0);
  EXPECT_EQ(fake.console, "\n\nDRAM: No such file or directory\nUnable to create: T:\\NODIR\\USER.NDX\n\n");
  EXPECT_EQ(fake.delay_calls(), 1);
  EXPECT_EQ(fake.delayed_ms(), 2000u);
  EXPECT_EQ(fake.out, "");
}

TEST_F(WorkFileTest, CreatefileTriesABusyFile32TimesOver31Seconds) {
  // A count of -1 keeps the failure on for every open from the next one. The 32 attempts have 31
  // one-second sleeps between them, and the pause of the report adds the last 2000 ms.
  fake.fail(FakeEnv::Call::Open, 1, dos::ERR_ACCES, -1);
  EXPECT_EQ(CREATEFILE("T:\\USER.NDX"), -1);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Open), 32);
  EXPECT_EQ(fake.sleep_calls(), 31);
  EXPECT_EQ(fake.now_ms(), 31000u + 2000u);
  EXPECT_EQ(fake.console, "\n\nDRAM: Permission denied\nUnable to create: T:\\USER.NDX\n\n");

  fake.fail(FakeEnv::Call::Open, 1, dos::ERR_MFILE);
  fake.console.clear();
  EXPECT_EQ(CREATEFILE("T:\\USER.NDX"), -1);  // too many open files: at once
  // The sleep count runs on through the whole test: still 31 here, as this error is not retried,
  // and 34 below after three busy attempts.
  EXPECT_EQ(fake.sleep_calls(), 31);
  EXPECT_EQ(fake.console, "\n\nDRAM: Too many open files\nUnable to create: T:\\USER.NDX\n\n");

  fake.fail(FakeEnv::Call::Open, 1, dos::ERR_ACCES, 3);
  write_file(file("USER.NDX"), "old work file");
  int16_t h = CREATEFILE("T:\\USER.NDX");  // busy three times, then created
  ASSERT_GT(h, 0);
  EXPECT_EQ(fake.sleep_calls(), 34);
  EXPECT_EQ(CLOSEFILE(h, "T:\\USER.NDX"), 0);
  EXPECT_EQ(read_file(file("USER.NDX")), "");  // truncated
}

// The failure is injected, so the handle need not be a real one. The path serves the message, and
// a failed close pauses for 2000 ms just as a failed create does.
TEST_F(WorkFileTest, ClosefileReportsAFailedClose) {
  fake.fail(FakeEnv::Call::Close, 1, dos::ERR_BADF);
  EXPECT_LT(CLOSEFILE(99, "C:\\GT\\USER.IDX"), 0);
  EXPECT_EQ(fake.console, "\n\nDRAM: Bad file number\nUnable to close: C:\\GT\\USER.IDX\n\n");
  EXPECT_EQ(fake.delayed_ms(), 2000u);
}

}  // namespace
