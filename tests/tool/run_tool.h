// Runs the dram tool in-process, as the shell would run build/bin/dram.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "dram/tool/tool.h"
#include "tests/support/fake_env.h"

namespace tool_testing {

// tool_main over "dram" and args, with the fake's captured output cleared
// first; returns the exit status.
inline int run_tool(testing_support::FakeEnv& fake, std::initializer_list<std::string> args) {
  fake.out.clear();
  fake.console.clear();
  std::vector<const char*> argv{"dram"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return dram_tool::tool_main(static_cast<int>(argv.size()), argv.data());
}

}  // namespace tool_testing
