// What the fuzz targets run on: a scratch directory as drive T: (and C:),
// quiet output, pauses and syncs that return at once, and no path that
// climbs out with "..", so that no input reaches a file outside it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "tests/support/fake_env.h"

namespace fuzzing {

class FuzzEnv : public dos::EnvWrapper {
 public:
  FuzzEnv() : EnvWrapper(dos::system_env()) { dos::set_env(this); }
  const testing_support::TempDir& dir() const { return dir_; }

  const char* getenv(const char* name) override {
    if (std::strcmp(name, "DOS_DRIVE_T") == 0 || std::strcmp(name, "DOS_DRIVE_C") == 0) return dir_.path().c_str();
    if (std::strcmp(name, "GTPATH") == 0) return "C:\\GT";
    return nullptr;
  }
  dos::Handle open(const char* path, unsigned flags, unsigned perm) override {
    return climbs(path) ? refuse() : EnvWrapper::open(path, flags, perm);
  }
  int remove(const char* path) override { return climbs(path) ? refuse() : EnvWrapper::remove(path); }
  int rename(const char* f, const char* t) override {
    return climbs(f) || climbs(t) ? refuse() : EnvWrapper::rename(f, t);
  }
  int replace(const char* f, const char* t) override {
    return climbs(f) || climbs(t) ? refuse() : EnvWrapper::replace(f, t);
  }
  int link(const char* f, const char* t) override { return climbs(f) || climbs(t) ? refuse() : EnvWrapper::link(f, t); }
  int make_dir(const char* path) override { return climbs(path) ? refuse() : EnvWrapper::make_dir(path); }
  bool file_exists(const char* path) override { return !climbs(path) && EnvWrapper::file_exists(path); }
  int sync(dos::Handle) override { return 0; }
  int sync_dir(const char*) override { return 0; }
  void delay_ms(uint32_t) override {}
  void sleep_s(uint32_t) override {}
  int32_t ticks() override { return ticks_ += 1000; }  // every wait is over at once
  void write_stdout(const char*, size_t) override {}
  void write_console(const char*, size_t) override {}
  void clear_screen() override {}

 private:
  // Relative paths start in the scratch directory's "node", and nothing may
  // name "..": so every name stays inside the scratch directory.
  static bool climbs(const char* path) { return path == nullptr || std::strstr(path, "..") != nullptr; }
  static int refuse() {
    dos::set_error(dos::ERR_NOENT);
    return -1;
  }
  testing_support::TempDir dir_;
  int32_t ticks_ = 0;
};

// Reads the input a piece at a time; past its end every piece is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  // A piece of at most max bytes, its length from the input.
  std::string piece(size_t max) {
    size_t n = u16() % (max + 1);
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  std::string rest() { return piece(left_); }
  bool empty() const { return left_ == 0; }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace fuzzing
