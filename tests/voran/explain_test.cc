// After each file error of a run, one line on standard error names the host
// file that was tried and the cause, or why the DOS path stands for none;
// standard output keeps its texts byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/voran/host_fixture.h"

namespace {

using voran_test::error_line;
using voran_test::HostTest;

// Refuses to open the named DOS paths for writing, as a file the user may
// only read (which the suite, as root, cannot make).
class ReadOnlyFiles : public dos::EnvWrapper {
 public:
  explicit ReadOnlyFiles(std::vector<std::string> paths) : EnvWrapper(dos::env()), paths_(std::move(paths)) {
    previous_ = dos::set_env(this);
  }
  ~ReadOnlyFiles() override { dos::set_env(previous_); }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    bool writes = (flags & dos::OPEN_ACCESS_MASK) != dos::OPEN_READ;
    for (const std::string& p : paths_) {
      if (writes && p == path) {
        dos::set_error(dos::ERR_ACCES);
        return -1;
      }
    }
    return EnvWrapper::open(path, flags, perm);
  }

 private:
  std::vector<std::string> paths_;
  dos::Env* previous_;
};

class ExplainTest : public HostTest {
 protected:
  std::string c(const std::string& rest) const { return dir.file("c" + rest); }
};

TEST_F(ExplainTest, EachFileErrorNamesTheHostFileAndTheCause) {
  const std::string no_file = ": No such file or directory\n";
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string out_ends;  // the console text on standard output, unchanged
    std::string console;
    std::string read_only = "";  // a DOS path this user may not open to write
  };
  const Case cases[] = {
      {"GT.CNF missing", [&] { remove_host_file("gt.cnf"); }, error_line("Can not open =>", "C:\\GT\\GT.CNF"),
       "C:\\GT\\GT.CNF is " + c("/gt/GT.CNF") + no_file},
#ifdef _WIN32
      // Windows's own drive C: stands where DOS_DRIVE_C maps none.
      {"drive unmapped", [&] { env.unset_var("DOS_DRIVE_C"); }, error_line("Can not open =>", "C:\\GT\\GT.CNF"),
       "C:\\GT\\GT.CNF is C:\\GT\\GT.CNF" + no_file},
      {"drive empty", [&] { env.set_var("DOS_DRIVE_C", ""); }, error_line("Can not open =>", "C:\\GT\\GT.CNF"),
       "C:\\GT\\GT.CNF is C:\\GT\\GT.CNF" + no_file},
#else
      {"drive unmapped", [&] { env.unset_var("DOS_DRIVE_C"); }, error_line("Can not open =>", "C:\\GT\\GT.CNF"),
       "DOS_DRIVE_C is not set\n"},
      {"drive empty", [&] { env.set_var("DOS_DRIVE_C", ""); }, error_line("Can not open =>", "C:\\GT\\GT.CNF"),
       "DOS_DRIVE_C is empty\n"},
#endif
      {"GTPATH as a Linux path", [&] { env.set_var("GTPATH", "/srv/bbs/GT"); },
       error_line("Can not open =>", "SRV/BBS/GT\\GT.CNF"),
       "GTPATH looks like a Linux path; give it as a DOS path (C:\\GT) and map the drive with DOS_DRIVE_C\n"},
      {"GTUSER.BBS missing", [&] { remove_host_file("gtuser.bbs"); },
       error_line("Can not open =>", "C:\\GT\\GTUSER.BBS"), "C:\\GT\\GTUSER.BBS is " + c("/gt/GTUSER.BBS") + no_file},
      {"USER.CTL missing", [&] { std::filesystem::remove(c("/lan/USER.CTL")); },
       error_line("Can not open =>", "C:\\LAN\\USER.CTL"), "C:\\LAN\\USER.CTL is " + c("/lan/USER.CTL") + no_file},
      {"USER.IDX missing", [&] { std::filesystem::remove(c("/lan/USER.IDX")); },
       error_line("Can not open =>", "C:\\LAN\\USER.CTL"),
       "C:\\LAN\\USER.IDX is " + c("/lan/USER.IDX") +
           ": No such file or directory; dram recover 'C:\\LAN\\USER' makes a whole index from the data file\n"},
      {"USER.IDX cut", [&] { std::filesystem::resize_file(c("/lan/USER.IDX"), 100); },
       error_line("Can not open =>", "C:\\LAN\\USER.CTL"),
       "C:\\LAN\\USER.IDX is " + c("/lan/USER.IDX") + ": no whole index (100 bytes); dram check 'C:\\LAN\\USER' names "
                                                        "its faults\n"},
      {"USER.CTL read-only", [] {}, error_line("Can not open =>", "C:\\LAN\\USER.CTL"),
       "C:\\LAN\\USER.CTL is " + c("/lan/USER.CTL") + ": Permission denied\n", "C:\\LAN\\USER.CTL"},
      {"GTMDIR.BBS missing", [&] { remove_host_file("gtmdir.bbs"); },
       error_line("Can not open =>", "C:\\GT\\GTMDIR.BBS"), "C:\\GT\\GTMDIR.BBS is " + c("/gt/GTMDIR.BBS") + no_file},
      {"an area missing", [&] { host_file("gtmdir.bbs", "T ^C:\\MSG\\A One\r\n"); },
       error_line("Can not open =>", "C:\\MSG\\A\\\\USER_MSG.CTL"),
       "C:\\MSG\\A\\USER_MSG.CTL is " + c("/MSG/A/USER_MSG.CTL") + no_file},
      {"the log's directory missing", [&] {
         host_file("gt.cnf", "LR C:\\LAN\r\nLO C:\\NOPE\r\n");
         users({{"JOHN SMITH", 'N', 1001}});  // no area: moves down, and the log is written
       },
       error_line("Can not open =>", "C:\\NOPE\\VORAN.LOG"),
       "C:\\NOPE\\VORAN.LOG is " + c("/NOPE/VORAN.LOG") + no_file +
           "VORAN: JOHN SMITH's access was changed from N to T all the same; only the log failed\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    lay_out_host();
    env.out.clear();
    env.console.clear();
    k.set_up();
    std::optional<ReadOnlyFiles> read_only;
    if (!k.read_only.empty()) read_only.emplace(std::vector<std::string>{k.read_only});
    EXPECT_EQ(run({"/C1", "/ATN"}), 99);
    EXPECT_TRUE(env.out.size() >= k.out_ends.size() &&
                env.out.compare(env.out.size() - k.out_ends.size(), k.out_ends.size(), k.out_ends) == 0)
        << env.out;
    EXPECT_EQ(env.console, k.console);
  }
}

}  // namespace
