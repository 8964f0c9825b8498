// Child processes of the program itself, for a tool that runs work side by
// side: the engine keeps its state per process, so two of its clients at
// once are two processes.
//
// A child runs one of the program's named bodies with text arguments. On
// Linux the child is a fork of the parent; Windows has no fork, so there
// the program is started again and finds the body by its name. A program
// that starts children therefore names its bodies at namespace scope and
// calls run_child_body first thing in main.
#pragma once

#include <string>
#include <vector>

namespace dos {

// A child's work: its result is the child's exit code (0 to 255).
using ChildBody = int (*)(const std::vector<std::string>& args);

// Names a body, for start_child: const dos::ChildBodyName n("name", body);
struct ChildBodyName {
  ChildBodyName(const char* name, ChildBody body);
};

// Starts a child process that runs the body named with args and ends with
// its result (255 when the body throws or no body has the name), without
// running anything else of the parent's. Returns the child's id, or -1
// (with the error set) when no child could be started.
int start_child(const char* name, const std::vector<std::string>& args);
// Waits for a child that start_child started; returns its result, or -1
// when it did not end by itself (it was killed) or is not such a child.
int wait_child(int id);
// The same, taking into *sent what the child handed over with
// send_to_parent (empty when it handed nothing).
int wait_child(int id, std::string* sent);

// In a child that start_child started: hands bytes to the parent, for its
// wait_child to take; false when they could not all be handed over. A body
// hands its results over once, at its end: the parent takes them only when
// it waits for the child. Windows carries nothing (its children are the
// program started again, and nothing there reads side by side): false.
bool send_to_parent(const std::string& bytes);

// When argv says this process was started as a child (on Windows), runs
// the body and ends the process with its result; else returns at once.
void run_child_body(int argc, char** argv);

}  // namespace dos
