// main() of every test program: a child started to run one of the
// program's bodies runs it and ends; otherwise the tests run.

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/child.h"

int main(int argc, char** argv) {
  if (std::optional<int> code = testing_support::run_child_body(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
