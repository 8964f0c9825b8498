// The built program, run as the logoff batch file runs it: the exit code
// and the bytes on standard output, in a separate process with its own
// environment and current directory.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

constexpr char BEL = 7;

struct Outcome {
  int code = -1;
  std::string out;
};

// Runs the program with args and exactly the environment env, in cwd.
Outcome run_voran(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<char*> argv{const_cast<char*>(VORAN_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Outcome r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(cwd.c_str()) == 0) ::execve(VORAN_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    std::filesystem::create_directories(dir.file("c/gt"));
    std::filesystem::create_directories(dir.file("node"));
    write_file(dir.file("c/gt/GT.CNF"), "LR C:\\LAN\r\nLO C:\\GT\r\n");
    write_file(dir.file("c/gt/GTUSER.BBS"), "T JOHN SMITH ABC 2400 ANSI\r\n");
  }
  Outcome run(const std::vector<std::string>& args, bool with_gtpath = true) {
    std::vector<std::string> env{"DOS_DRIVE_C=" + dir.file("c")};
    if (with_gtpath) env.push_back("GTPATH=c:\\gt");
    return run_voran(args, env, dir.file("node"));
  }
  bool node_dir_empty() const { return std::filesystem::is_empty(dir.file("node")); }

  TempDir dir;
};

TEST_F(ProgramTest, HelpPath) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"?"}}) {
    Outcome r = run(args, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("\nAuthor  : ", 0), 0u);  // no screen clearing into a pipe
    EXPECT_NE(r.out.find("Syntax:  VORAN /Cn /Axy /NCaller_Name"), std::string::npos);
  }
  EXPECT_TRUE(node_dir_empty());  // the probe file is gone
}

TEST_F(ProgramTest, ExitCodesAndMessages) {
  Outcome r = run({"/C5", "/ATN"}, false);
  EXPECT_EQ(r.code, 99);
  EXPECT_EQ(r.out, std::string("\nVORAN: Cannot find GTPATH.  Use SET GTPATH= command ") + BEL + " \n\n");

  r = run({"/C0", "/ATN"});
  EXPECT_EQ(r.code, 99);
  EXPECT_EQ(r.out, std::string("\nVORAN: The n in /Cn must be from 1-9.") + BEL + "\n\n");

  r = run({"/C5", "/ATN"});  // as far as the run goes for now: past the exemption test
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  write_file(dir.file("c/gt/VORAN.CTL"), "SYSOP JOHN SMITH\r\n");
  r = run({"/C5", "/ATN"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\nVORAN: JOHN SMITH found in VORAN.CTL.  Nil change.\n\n");

  std::filesystem::remove(dir.file("c/gt/GT.CNF"));
  r = run({"/C5", "/ATN"});
  EXPECT_EQ(r.code, 99);
  EXPECT_EQ(r.out, std::string("  VORAN: Can not open => C:\\GT\\GT.CNF ") + BEL + "\n");
  EXPECT_TRUE(node_dir_empty());
}

}  // namespace
