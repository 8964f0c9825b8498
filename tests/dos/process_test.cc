// Child processes by fork (Linux's; Windows starts the program again, and
// its children hand nothing over): what a child hands over reaches its
// parent whole, however large, beside its exit code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/process.h"

namespace {

// Hands over args[1] bytes of a pattern, then ends with args[0].
int hands_over(const std::vector<std::string>& args) {
  std::string bytes;
  for (size_t i = 0; i < std::stoul(args[1]); ++i) bytes += static_cast<char>('a' + i % 23);
  return dos::send_to_parent(bytes) ? std::stoi(args[0]) : 255;
}
const dos::ChildBodyName hands_over_name("dos_test_hands_over", hands_over);

TEST(Children, WhatAChildHandsOverReachesTheParentWholeWithItsResult) {
  // Several children at once, waited for in turn, each sending more than a
  // pipe holds: a parent that waited before reading would wait for ever.
  const std::vector<std::pair<int, size_t>> cases{{0, 0}, {7, 1}, {0, 1 << 20}, {3, 300000}};
  std::vector<int> ids;
  for (const auto& [result, size] : cases) {
    ids.push_back(dos::start_child("dos_test_hands_over", {std::to_string(result), std::to_string(size)}));
    ASSERT_GT(ids.back(), 0);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string got = "left over";
    EXPECT_EQ(dos::wait_child(ids[i], &got), cases[i].first);
    ASSERT_EQ(got.size(), cases[i].second);
    for (size_t at = 0; at < got.size(); at += 4099) EXPECT_EQ(got[at], static_cast<char>('a' + at % 23)) << at;
  }
}

}  // namespace
