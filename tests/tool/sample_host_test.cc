// The sample host: the same tree every time, every database sound, and a
// run of the built voran on it that moves the featured caller up.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/tool/run_tool.h"
#include "tests/support/fake_env.h"
#include "tests/voran/subprocess.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

const char* const AREAS[] = {"GENERAL", "TECH", "FORSALE", "NEWBIE", "ADVANCED", "SYSOP", "MAIL"};

class SampleHostTest : public ::testing::Test {
 protected:
  int run(std::initializer_list<std::string> args) { return tool_testing::run_tool(fake, args); }
  // Every file of a tree by its path inside it, "/" between the names.
  static std::map<std::string, std::string> files(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = read_file(e.path().string());
    }
    return out;
  }

  testing_support::TempDir host;
  testing_support::FakeEnv fake;
};

TEST_F(SampleHostTest, WritesTheSameSoundTreeEveryTime) {
  ASSERT_EQ(run({"sample-host", host.path()}), 0) << fake.console;
  EXPECT_NE(fake.out.find("caller DALE HARKER (number 137, level T) has live records in 3 public areas"),
            std::string::npos)
      << fake.out;
  std::map<std::string, std::string> tree = files(host.path());
  EXPECT_EQ(tree["GT/GT.CNF"], "BN VORAN Sample Board\r\nSY Pat Quill\r\nNL 4\r\nLR C:\\GT\r\nLO C:\\GT\\LOGS\r\n");
  EXPECT_EQ(tree["GT/GTUSER.BBS"], "T DALE HARKER 0 2400,9600 ANSI\r\n");
  EXPECT_EQ(tree["GT/GTMDIR.BBS"].substr(0, 1), " ");  // a comment line first
  EXPECT_NE(tree["GT/GTMDIR.BBS"].find("\r\nV <C:\\GT\\MSG\\FORSALE For_Sale\r\n"), std::string::npos);
  EXPECT_NE(tree["GT/GTMDIR.BBS"].find("\r\nZ !C:\\GT\\MSG\\SYSOP Sysop_Only\r\n"), std::string::npos);
  EXPECT_NE(tree["GT/VORAN.CTL"].find("PAT QUILL"), std::string::npos);
  EXPECT_EQ(tree["GT/USER.CTL"].size(), 401u * 176);
  EXPECT_EQ(tree["GT/USER.IDX"].size(), 12108u);  // grown past 377 records
  EXPECT_TRUE(fs::is_directory(host.file("GT/LOGS")));

  EXPECT_EQ(run({"check", host.file("GT/USER")}), 0) << fake.out;
  for (const char* area : AREAS) {
    SCOPED_TRACE(area);
    EXPECT_EQ(tree.count(std::string("GT/MSG/") + area + "/USER_MSG.IDX"), 1u);
    EXPECT_EQ(run({"check", host.file(std::string("GT/MSG/") + area + "/USER_MSG")}), 0) << fake.out;
  }

  testing_support::TempDir again;
  ASSERT_EQ(run({"sample-host", again.path()}), 0);
  EXPECT_TRUE(files(again.path()) == tree);
}

TEST_F(SampleHostTest, RefusesADirectoryThatHoldsAHostAlready) {
  ASSERT_EQ(run({"sample-host", host.path()}), 0);
  std::string before = read_file(host.file("GT/USER.CTL"));
  EXPECT_EQ(run({"sample-host", host.path()}), 3);
  EXPECT_NE(fake.console.find("holds a GT directory already"), std::string::npos);
  EXPECT_EQ(read_file(host.file("GT/USER.CTL")), before);
}

TEST_F(SampleHostTest, VoranMovesTheFeaturedCallerUp) {
  ASSERT_EQ(run({"sample-host", host.path()}), 0);
  fs::create_directories(host.file("node"));
  voran_test::Outcome r = voran_test::run_voran({"/C3", "/ATN"}, {"DOS_DRIVE_C=" + host.path(), "GTPATH=C:\\GT"},
                                                host.file("node"));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("DALE HARKER's access went from T->N. See C:\\GT\\LOGS\\VORAN.LOG"), std::string::npos)
      << r.out;
  std::string log = read_file(host.file("GT/LOGS/VORAN.LOG"));
  EXPECT_NE(log.find(" DALE HARKER          T->N  Public Areas Accessed:  3   Trigger:  3"), std::string::npos)
      << log;
  EXPECT_EQ(run({"read", host.file("GT/USER"), "Dale Harker"}), 0);
  EXPECT_NE(fake.out.find("level         N\n"), std::string::npos) << fake.out;
  EXPECT_EQ(run({"check", host.file("GT/USER")}), 0) << fake.out;
}

#ifndef _WIN32
// The line printed to run VORAN is pasted into a shell in a node's directory:
// a host directory given relative, with a blank and a quote in its name,
// must come out absolute and quoted.
TEST_F(SampleHostTest, PrintsARunLineTheShellTakesFromANodeDirectory) {
  const std::string name = "Pat's board";
  fs::path before = fs::current_path();
  fs::current_path(host.path());
  int code = run({"sample-host", name});
  fs::current_path(before);
  ASSERT_EQ(code, 0) << fake.console;
  std::string line = fake.out.substr(fake.out.rfind("\n  ", fake.out.size() - 2) + 3);
  ASSERT_EQ(line.find("DOS_DRIVE_C="), 0u) << fake.out;

  fs::create_directories(host.file("node"));
  testing_support::Launch how;
  how.env = std::vector<std::string>{"PATH=" + fs::path(VORAN_BIN).parent_path().string()};
  how.cwd = host.file("node");
  testing_support::Child shell = testing_support::Child::program("/bin/sh", {"-c", line}, how);
  std::string out = shell.read_all();
  EXPECT_EQ(shell.wait(), 1) << line << out;
  EXPECT_NE(out.find("DALE HARKER's access went from T->N."), std::string::npos) << out;
}
#endif

// VORAN looks a caller up by the bytes GTUSER.BBS holds: a caller added by
// dram under the shown form of those bytes is the one it finds.
TEST_F(SampleHostTest, VoranFindsACallerDramAddedUnderAnEscapedName) {
  ASSERT_EQ(run({"sample-host", host.path()}), 0);
  fs::create_directories(host.file("node"));
  struct Name { std::string given, host; };
  for (const Name& n : {Name{"JO\\\\HN DOE", "JO\\HN DOE"}, Name{"PAT O\\x27NEIL", "PAT O'NEIL"},
                        Name{"ann lee", "ANN LEE"}}) {
    ASSERT_EQ(run({"add", host.file("GT/USER"), "--name", n.given, "--level", "N"}), 0) << fake.console;
    testing_support::write_file(host.file("GT/GTUSER.BBS"), "N " + n.host + " 0 2400,9600 ANSI\r\n");
    voran_test::Outcome r = voran_test::run_voran({"/C3", "/ATN"}, {"DOS_DRIVE_C=" + host.path(), "GTPATH=C:\\GT"},
                                                  host.file("node"));
    EXPECT_EQ(r.code, 2) << n.given << ": " << r.out;  // no public area: N moves down to T
    EXPECT_NE(r.out.find(n.host + "'s access went from N->T."), std::string::npos) << r.out;
  }
}

}  // namespace
