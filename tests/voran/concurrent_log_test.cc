// Several processes append to one log at the same moment: every line must
// come out whole, each exactly once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/voran/host_fixture.h"
#include "voran/log.h"
#include "voran/state.h"

namespace {

using testing_support::read_file;
using voran_test::HostTest;

constexpr int NODES = 6;
constexpr int LINES = 40;

// The fake clock keeps the retry rhythm in ticks, but each pause also
// yields for a real moment, so that a node that holds the lock can finish
// its append and the sync of it (a few milliseconds on a busy disk).
class RealPauses : public testing_support::FakeEnv {
 public:
  void delay_ms(uint32_t ms) override {
    FakeEnv::delay_ms(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
};

std::string entry(int node, int seq) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "\n12-25-91 NODE %02d LINE %03d %s", node, seq, std::string(60, 'a' + node).c_str());
  return buf;
}

// A node, number args[0], in the current directory: appends its lines one
// WRITE_LOG_LINE at a time; the exit status is the first code a run ended
// with, or 0.
CHILD_BODY(log_node) {
  int n = std::stoi(args.at(0));
  int code = 0;
  {
    RealPauses env;
    env.set_disk_syncs(false);  // whole lines are the point here, not the disk
    voran::reset_state();
    voran::DOSSHARE = 1;
    voran::set_text(voran::VORAN_LOG, "VORAN.LOG");
    for (int seq = 0; seq < LINES && code == 0; ++seq) {
      voran::set_text(voran::LOGLINE, entry(n, seq).c_str());
      try {
        voran::WRITE_LOG_LINE();
      } catch (const voran::RunEnd& end) {
        code = end.code;
      }
    }
  }
  return code;
}

using ConcurrentLogTest = HostTest;

TEST_F(ConcurrentLogTest, EveryLineWholeAndOnce) {
  std::vector<testing_support::Child> nodes;
  for (int n = 0; n < NODES; ++n) nodes.push_back(testing_support::Child::body("log_node", {std::to_string(n)}));
  for (testing_support::Child& node : nodes) EXPECT_EQ(node.wait(), 0);

  std::string log = read_file(dir.file("node/VORAN.LOG"));
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log[0], '\n');
  std::set<std::string> expected;
  for (int n = 0; n < NODES; ++n) {
    for (int seq = 0; seq < LINES; ++seq) expected.insert(entry(n, seq).substr(1));
  }
  std::multiset<std::string> found;
  std::vector<int> next_seq(NODES, 0);
  size_t pos = 1;
  while (pos <= log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    EXPECT_TRUE(expected.count(line)) << "torn or foreign line: " << line;
    found.insert(line);
    int node = -1, seq = -1;
    if (std::sscanf(line.c_str(), "12-25-91 NODE %d LINE %d", &node, &seq) == 2 && node >= 0 && node < NODES) {
      EXPECT_EQ(seq, next_seq[node]) << "node " << node << " out of order";
      next_seq[node] = seq + 1;
    }
    pos = end + 1;
  }
  EXPECT_EQ(found.size(), expected.size());
  for (const std::string& e : expected) EXPECT_EQ(found.count(e), 1u) << e;
}

}  // namespace
