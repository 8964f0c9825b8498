// Child processes of the program itself, for a tool that runs work side by
// side: the engine keeps its state per process, so two of its clients at
// once are two processes.
#pragma once

#include <functional>

namespace dos {

// Starts a child process that runs body and ends with its result (0 to
// 255; 255 when body throws), without running anything else of the
// parent's. Returns the child's
// id, or -1 (with the error set) when no child could be started.
int start_child(const std::function<int()>& body);
// Waits for a child that start_child started; returns its result, or -1
// when it did not end by itself (a signal) or is not such a child.
int wait_child(int id);

}  // namespace dos
