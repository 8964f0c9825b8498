// DOS text files: line ends, Ctrl-Z, pieces of long lines, words.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;
using testing_support::TempDir;
using testing_support::write_file;

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.set_var("DOS_DRIVE_T", dir.path()); }

  // Every piece text_gets returns for a file of these bytes, read into a
  // buffer of `size`.
  std::vector<std::string> lines_of(const std::string& bytes, int size = 100) {
    write_file(dir.file("F.TXT"), bytes);
    dos::TextFile* f = dos::text_open("T:\\F.TXT");
    EXPECT_NE(f, nullptr);
    std::vector<std::string> r;
    if (f == nullptr) return r;
    std::vector<char> buf(static_cast<size_t>(size));
    while (dos::text_gets(f, buf.data(), size)) r.emplace_back(buf.data());
    dos::text_close(f);
    return r;
  }

  TempDir dir;
  FakeEnv fake;
};

using Lines = std::vector<std::string>;

TEST_F(TextTest, LineEndsAndCtrlZ) {
  EXPECT_EQ(lines_of("one\r\ntwo\r\n"), (Lines{"one\n", "two\n"}));
  EXPECT_EQ(lines_of("one\ntwo"), (Lines{"one\n", "two"}));
  EXPECT_EQ(lines_of("a\rb\r\n\r\n"), (Lines{"ab\n", "\n"}));
  EXPECT_EQ(lines_of("one\r\ntw\x1ao\r\nthree\r\n"), (Lines{"one\n", "tw"}));
  EXPECT_EQ(lines_of("\x1a"), Lines{});
  EXPECT_EQ(lines_of(""), Lines{});
}

TEST_F(TextTest, LongLineComesInPieces) {
  std::string line(150, 'x');
  line[98] = 'A';
  line[99] = 'B';
  EXPECT_EQ(lines_of(line + "\r\nnext\r\n"),
            (Lines{std::string(98, 'x') + "A", "B" + std::string(50, 'x') + "\n", "next\n"}));
}

TEST_F(TextTest, LinesLongerThanTheStreamBuffer) {
  // The reader's own buffer refills in the middle of a line and of a CRLF.
  std::string big(4095, 'y');
  Lines got = lines_of(big + "\r\nz\r\n", 5000);
  EXPECT_EQ(got, (Lines{big + "\n", "z\n"}));
}

// A read that comes back short met the end: a file read to its end asks
// for one read per buffer it fills, and none more, however it ends.
TEST_F(TextTest, AFileIsReadToItsEndWithoutAReadPastIt) {
  struct Case {
    std::string bytes;
    int reads;
  };
  const Case cases[] = {
      {"one\ntwo\n", 1},
      {"", 1},
      {std::string(4095, 'a') + "\n", 2},  // just one buffer, then nothing: the read that says so
      {std::string(5000, 'a') + "\n", 2},
      {std::string(4096 * 2 + 7, 'b'), 3},
  };
  for (const Case& c : cases) {
    int before = fake.calls(FakeEnv::Call::Read);
    Lines got = lines_of(c.bytes, 10000);
    EXPECT_EQ(fake.calls(FakeEnv::Call::Read) - before, c.reads) << c.bytes.size();
    std::string joined;
    for (const std::string& l : got) joined += l;
    EXPECT_EQ(joined, c.bytes) << c.bytes.size();
  }
}

TEST_F(TextTest, WordsAcrossLinesAndOverlongWords) {
  write_file(dir.file("W.TXT"), "  LR C:\\GT\r\n\tLO\r\n\r\nTOOLONGWORD x\r\n");
  dos::TextFile* f = dos::text_open("t:\\w.txt");
  ASSERT_NE(f, nullptr);
  char buf[8];
  EXPECT_EQ(dos::text_word(f, buf, 8), 1);
  EXPECT_STREQ(buf, "LR");
  EXPECT_EQ(dos::text_word(f, buf, 8), 1);
  EXPECT_STREQ(buf, "C:\\GT");
  EXPECT_EQ(dos::text_word(f, buf, 8), 1);
  EXPECT_STREQ(buf, "LO");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(dos::text_word(f, buf, 4), -1);
  EXPECT_STREQ(buf, "TOO");
  EXPECT_EQ(std::string(buf + 4, 4), "####");  // nothing written past size
  EXPECT_EQ(dos::text_word(f, buf, 8), 1);  // the rest of the long word was consumed
  EXPECT_STREQ(buf, "x");
  // The line break after the last word is left for a line read.
  EXPECT_TRUE(dos::text_gets(f, buf, 8));
  EXPECT_STREQ(buf, "\n");
  EXPECT_EQ(dos::text_word(f, buf, 8), 0);
  EXPECT_STREQ(buf, "");
  dos::text_close(f);
}

TEST_F(TextTest, MissingFileAndFailedRead) {
  EXPECT_EQ(dos::text_open("T:\\NONE.TXT"), nullptr);
  write_file(dir.file("F.TXT"), "line\r\n");
  dos::TextFile* f = dos::text_open("T:\\F.TXT");
  ASSERT_NE(f, nullptr);
  fake.fail(FakeEnv::Call::Read, 1);
  char buf[16];
  EXPECT_FALSE(dos::text_gets(f, buf, sizeof buf));  // a failed read ends the file
  dos::text_close(f);
  EXPECT_EQ(fake.calls(FakeEnv::Call::Close), 1);
}

}  // namespace
