// The dram tool's command line: dram COMMAND [ARGUMENTS] [--OPTIONS].
#pragma once

namespace dram_tool {

// Runs the tool over argv (argv[0] is the program's name) and returns the
// exit status (commands.h): the whole program, callable from tests.
int tool_main(int argc, const char* const argv[]);

}  // namespace dram_tool
