// What child.h does the same on every system: the named bodies, the start
// of one in a child, a child's life (moved, waited for, ended with its
// owner) over the system's calls, and the reading of a child's output.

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

Child::Child(Child&& other) noexcept
    : sys_(std::exchange(other.sys_, nullptr)),
      pending_out_(std::move(other.pending_out_)),
      pending_err_(std::move(other.pending_err_)),
      code_(other.code_) {}

Child& Child::operator=(Child&& other) noexcept {
  std::swap(sys_, other.sys_);  // what this held goes with other
  std::swap(pending_out_, other.pending_out_);
  std::swap(pending_err_, other.pending_err_);
  std::swap(code_, other.code_);
  return *this;
}

Child::~Child() {
  if (sys_ == nullptr) return;
  if (running()) kill();
  wait();
  free_system();
}

int Child::wait() {
  if (code_) return *code_;
  if (!started()) return -1;
  release();
  close_input();
  drain();
  code_ = wait_for_end();
  return *code_;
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
