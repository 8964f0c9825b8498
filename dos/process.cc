// The named child bodies, and a child's start on the command line: the
// same on every system; process_linux.cc and process_windows.cc start the
// children.

#include "dos/process_common.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace dos {

namespace {

std::map<std::string, ChildBody>& bodies() {
  static std::map<std::string, ChildBody> named;
  return named;
}

const char HEX[] = "0123456789abcdef";

}  // namespace

ChildBodyName::ChildBodyName(const char* name, ChildBody body) { bodies()[name] = body; }

namespace internal {

int run_body(const std::string& name, const std::vector<std::string>& args) {
  auto it = bodies().find(name);
  if (it == bodies().end()) return 255;
  try {
    return it->second(args) & 0xFF;
  } catch (...) {  // a child ends with its result, whatever the body does
    return 255;
  }
}

std::vector<std::string> child_command(const char* name, const std::vector<std::string>& args) {
  std::vector<std::string> words{CHILD_FLAG, name};
  for (const std::string& arg : args) {
    std::string word = "x";
    for (unsigned char c : arg) {
      word += HEX[c >> 4];
      word += HEX[c & 0xF];
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace internal

int wait_child(int id) { return wait_child(id, nullptr); }

void run_child_body(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], internal::CHILD_FLAG) != 0) return;
  std::vector<std::string> args;
  for (int i = 3; i < argc; ++i) {
    std::string arg;
    for (const char* p = argv[i] + 1; p[0] != '\0' && p[1] != '\0'; p += 2) {
      auto digit = [](char c) {
        const char* at = c == '\0' ? nullptr : std::strchr(HEX, c);
        return at == nullptr ? 0 : static_cast<int>(at - HEX);
      };
      arg += static_cast<char>(digit(p[0]) * 16 + digit(p[1]));
    }
    args.push_back(arg);
  }
  std::exit(internal::run_body(argv[2], args));
}

}  // namespace dos
