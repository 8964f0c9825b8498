// What child.h does the same on every system: the named bodies, the start
// of one in a child, and the reading of a child's output.

#include "tests/support/child.h"

#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

namespace testing_support {
namespace {

constexpr std::string_view BODY_FLAG = "--child-body";

std::map<std::string, ChildBody>& bodies() {
  static std::map<std::string, ChildBody> named;
  return named;
}

}  // namespace

// The path of this program, from the system's part.
std::string this_program();

ChildBodyName::ChildBodyName(const char* name, ChildBody body) { bodies()[name] = body; }

std::optional<int> run_child_body(int argc, char** argv) {
  if (argc < 3 || argv[1] != BODY_FLAG) return std::nullopt;
  auto it = bodies().find(argv[2]);
  if (it == bodies().end()) {
    std::fprintf(stderr, "no child body is named %s\n", argv[2]);
    return 127;
  }
  try {
    return it->second(std::vector<std::string>(argv + 3, argv + argc)) & 0xFF;
  } catch (...) {  // a body's exception ends the child, with a code of its own
    return 255;
  }
}

Child Child::body(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(BODY_FLAG), name};
  all.insert(all.end(), args.begin(), args.end());
  return program(this_program(), all);
}

std::string Child::read_line() {
  for (;;) {
    size_t newline = pending_out_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_out_.substr(0, newline);
      pending_out_.erase(0, newline + 1);
      return line;
    }
    char buf[512];
    int n = read_some(false, buf, sizeof buf);
    if (n <= 0) return std::exchange(pending_out_, {});
    pending_out_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::read_all() {
  drain();
  return std::exchange(pending_out_, {});
}

std::string Child::read_err() {
  drain();
  return std::exchange(pending_err_, {});
}

// Standard output first, then standard error: a child that fills the
// error pipe while the output is read would wait for ever, so children
// that write much of both send one of them to a file.
void Child::drain() {
  char buf[4096];
  for (bool err : {false, true}) {
    std::string& text = err ? pending_err_ : pending_out_;
    for (int n; (n = read_some(err, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace testing_support
