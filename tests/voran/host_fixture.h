// A host for in-process runs of the updater: a temporary directory that is
// drive C: (the home directory C:\GT holds the host's text files, C:\LAN
// the user database) and, in its subdirectory "node", the current directory
// where the probe file and a log without a directory land. The clock, the
// output and faults come from FakeEnv; Hooks acts just before a call.
#pragma once

#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"
#include "tests/voran/raw_db.h"
#include "voran/run.h"
#include "voran/state.h"

namespace voran_test {

inline constexpr char BEL = 7;

// "\nVORAN: <text><BEL>\n\n", the form of most of the updater's refusals.
inline std::string refusal(const std::string& text) { return "\nVORAN: " + text + BEL + "\n\n"; }

// What a run of the fixture's host with /ATN prints: JOHN SMITH at T may
// go up, but no area counts, so nothing changes.
inline const std::string NIL_RUN =
    "\nVORAN: Going Up from T to N\n"
    "\nVORAN: JOHN SMITH has accessed 0 Public Message Areas. Nil change.\n\n";

// A catalogue line of PRINT_ERRORS.
inline std::string error_line(const std::string& msg, const std::string& suffix) {
  return "  VORAN: " + msg + " " + suffix + " " + BEL + "\n";
}

// FakeEnv that also notes the tick of every lock and unlock attempt and how
// much output came before each clearing of the screen, and can act just
// before a lock attempt (as another node would).
class NodeEnv : public testing_support::FakeEnv {
 public:
  std::vector<int32_t> attempt_ticks;
  std::vector<size_t> out_at_clear;
  std::function<void()> before_lock;

  void clear_screen() override {
    out_at_clear.push_back(out.size());
    FakeEnv::clear_screen();
  }

  int lock(dos::Handle h, uint32_t offset, uint32_t length) override {
    attempt_ticks.push_back(ticks());
    if (before_lock) before_lock();
    return FakeEnv::lock(h, offset, length);
  }
  int unlock(dos::Handle h, uint32_t offset, uint32_t length) override {
    attempt_ticks.push_back(ticks());
    return FakeEnv::unlock(h, offset, length);
  }
};

// Stacked on the Env in force (the fixture's), so that counts, output and
// the clock stay its own: acts just before an open or a write or just
// after a write, or fails a seek.
class Hooks : public dos::EnvWrapper {
 public:
  Hooks() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~Hooks() override { dos::set_env(previous_); }

  std::function<void(const char* path)> before_open;
  std::function<void(dos::Handle)> before_write;
  std::function<void()> after_write;
  std::function<bool(int32_t offset)> seek_fails;

  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    if (before_open) before_open(path);
    return EnvWrapper::open(path, flags, perm);
  }
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override {
    if (before_write) before_write(h);
    int32_t n = EnvWrapper::write(h, buf, count);
    if (after_write) after_write();
    return n;
  }
  int32_t seek(dos::Handle h, int32_t offset, int origin) override {
    if (seek_fails && seek_fails(offset)) {
      dos::set_error(dos::ERR_IO);
      return -1;
    }
    return EnvWrapper::seek(h, offset, origin);
  }

 private:
  dos::Env* previous_;
};

class HostTest : public ::testing::Test {
 protected:
  using Call = testing_support::FakeEnv::Call;
  // How another node opens a shared file.
  static constexpr unsigned RW = dos::OPEN_READWRITE | dos::OPEN_DENYNONE;

  HostTest() {
    std::filesystem::create_directories(dir.file("c/gt"));
    std::filesystem::create_directories(dir.file("node"));
    saved_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.file("node"));
    lay_out_host();
  }
  ~HostTest() override {
    std::error_code ec;
    std::filesystem::current_path(saved_cwd_, ec);
    if (ec) ADD_FAILURE() << "chdir back";
  }

  // A complete host, on which a run of /C5 /ATN prints NIL_RUN: drive C:
  // and GTPATH, GT.CNF, GTUSER.BBS, an empty GTMDIR.BBS and one caller, at
  // T; written again over what a test changed.
  void lay_out_host() {
    env.set_var("DOS_DRIVE_C", dir.file("c"));
    env.set_var("GTPATH", "C:\\GT");
    host_file("gt.cnf", "LR C:\\LAN\r\nLO \r\n");
    host_file("gtuser.bbs", "T JOHN SMITH ABC 2400,9600 ANSI\r\n");
    host_file("gtmdir.bbs", "");
    users({{"JOHN SMITH", 'T', 1001}});
  }

  // Writes a file of the home directory (host name, as the host left it).
  void host_file(const std::string& name, const std::string& bytes) {
    testing_support::write_file(dir.file("c/gt/" + name), bytes);
  }
  void remove_host_file(const std::string& name) { std::filesystem::remove(dir.file("c/gt/" + name)); }

  // USER.CTL/IDX in C:\LAN with these callers; returns the database written.
  RawDb users(const std::vector<Caller>& callers) { return write_users(dir.file("c/lan"), callers); }
  // An area's database in C:\MSG\<name>.
  void area(const std::string& name, const std::vector<Caller>& callers) {
    write_area(dir.file("c/msg/" + name), callers);
  }

  // MAIN over "voran" followed by args.
  int run(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"voran"};
    argv.insert(argv.end(), args);
    return voran::MAIN(static_cast<int>(argv.size()), argv.data());
  }

  // The exit code of one step run on its own: -1 when it returned.
  template <typename Step>
  static int code_of(Step step) {
    try {
      step();
    } catch (const voran::RunEnd& end) {
      return end.code;
    }
    return -1;
  }

  testing_support::TempDir dir;
  NodeEnv env;

 private:
  std::string saved_cwd_;
};

}  // namespace voran_test
