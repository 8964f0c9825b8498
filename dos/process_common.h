// The part of the child processes (process.h) that is the same on every
// system, for process_linux.cc and process_windows.cc.
#pragma once

#include <string>
#include <vector>

#include "dos/process.h"

namespace dos::internal {

// The first argument of a child started as a program: the body's name
// follows, then each argument in hexadecimal after an "x" (so that no
// quoting rule of a command line can change it).
inline constexpr const char* CHILD_FLAG = "--dos-child";

// Runs the body named with args: its result, 0 to 255 (255 when it throws
// or no body has the name).
int run_body(const std::string& name, const std::vector<std::string>& args);
// The arguments after the program's name that start a child of the body.
std::vector<std::string> child_command(const char* name, const std::vector<std::string>& args);

}  // namespace dos::internal
