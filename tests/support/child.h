// Child processes for the tests, the same on every system. A test program
// starts itself again to run one of its named bodies in a child (where a
// fork would copy the parent, which not every system can), or starts
// another program. Either way the child's standard input and output are
// pipes to the parent: the output carries what the child has to say, and
// the end of the input tells it to stop (it also comes when the parent
// dies, so that no child outlives its test).
//
// A test program whose bodies are to run has main() from test_main.cc.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// What a child body is given (the arguments its starter passed) and gives
// back (its exit code, 0 to 255).
using ChildBody = int (*)(const std::vector<std::string>& args);

// Names a body at namespace scope, for Child::body:
//   CHILD_BODY(hold_lock) { ... args[0] ...; return 0; }
struct ChildBodyName {
  ChildBodyName(const char* name, ChildBody body);
};
#define CHILD_BODY(name)                                                  \
  int name(const std::vector<std::string>& args);                        \
  const ::testing_support::ChildBodyName name##_named_(#name, name);     \
  int name(const std::vector<std::string>& args)

// The exit code of a child that was killed (by kill(), die_now() or the
// system), on every system.
constexpr int KILLED = 137;

// How a program is started.
struct Launch {
  std::optional<std::vector<std::string>> env;  // NAME=value each; unset: this process's
  std::string cwd;                              // empty: this process's
  bool capture_err = false;                     // standard error piped as well (read_err)
  std::string out_file;                         // standard output into this file, not a pipe
  std::string err_file;                         // standard error into this file
  bool held = false;                            // starts only at release()
};

class Child {
 public:
  // This program again, running the body registered under name.
  static Child body(const std::string& name, const std::vector<std::string>& args = {});
  // program (a path) with args.
  static Child program(const std::string& program, const std::vector<std::string>& args, const Launch& how = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // a child still running is killed and waited for

  bool started() const;
  // Lets a held child start (nothing for one that was not held).
  void release();
  // Its standard output up to the next newline (which is dropped), or to
  // the end; empty at the end.
  std::string read_line();
  // Its standard output (or error) from here to the end.
  std::string read_all();
  std::string read_err();
  // The child reads the end of its standard input.
  void close_input();
  // Waits for it to end, its input closed first; its exit code, KILLED
  // when killed, -1 when none was started.
  int wait();
  // Whether it has not ended yet.
  bool running();
  // Ends it at once, as a power cut or a kill from outside would.
  void kill();

 private:
  struct System;  // the system's handles, in child_linux.cc / child_windows.cc
  Child();
  // The system's part: closes the handles and frees sys_.
  void free_system();
  // The system's part: waits for the child to end; its exit code, -1 when
  // it cannot be told.
  int wait_for_end();
  // Up to n bytes of the output (or error); 0 at its end.
  int read_some(bool err, char* buf, int n);
  // Reads the rest of both streams into the pending texts.
  void drain();

  System* sys_;
  std::string pending_out_, pending_err_;  // read but not yet returned
  std::optional<int> code_;
};

// For a child body: sends a line to the parent, at once.
void tell_parent(const std::string& line);
// For a child body: returns when the parent closes the input (or is gone).
void wait_for_parent();
// Ends this process at once, as a kill would (nothing of it runs on: no
// destructor, no buffered output); its parent sees KILLED.
[[noreturn]] void die_now();

// For main(): when argv asks for a body, runs it and gives its exit code.
std::optional<int> run_child_body(int argc, char** argv);

}  // namespace testing_support
