// Test doubles stacked on the dos layer, and small fixtures shared by the
// suites. FakeEnv installs itself as dos::env() for its lifetime: the clock
// and pauses become a counter (a 10-second retry rhythm runs in microseconds),
// output is captured, and any call can be made to fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dos/dos.h"

namespace testing_support {

class FakeEnv : public dos::EnvWrapper {
 public:
  // The kinds of call that can be counted and failed.
  // replace counts as a Rename.
  enum class Call { Open, Close, Read, Write, Seek, Length, Remove, Rename, Lock, Unlock, Sync, SyncDir, Link,
                    SetLength, Count_ };

  FakeEnv();             // wraps the Env in force and installs itself
  ~FakeEnv() override;   // puts the previous Env back
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  // Clock: starts at 0 ms. delay_ms and sleep_s advance it instead of
  // waiting; ticks() is now_ms() * 18.2 / 1000, rounded down.
  uint64_t now_ms() const { return now_ms_; }
  void advance_ms(uint64_t ms) { now_ms_ += ms; }
  int delay_calls() const { return delay_calls_; }     // delay_ms calls with ms > 0
  uint64_t delayed_ms() const { return delayed_ms_; }  // their total
  int sleep_calls() const { return sleep_calls_; }     // sleep_s calls with seconds > 0

  // Captured output, in place of the real standard output and console.
  std::string out;
  std::string console;
  int clear_screen_calls = 0;

  // Overrides of what the system reports.
  void set_version(uint16_t v) { version_ = v; }
  void set_time(int32_t t) { time_ = t; }
  // An overridden variable shadows the real environment; unset_var makes it
  // absent even when the real environment has it.
  void set_var(const std::string& name, const std::string& value) { vars_[name] = value; }
  void unset_var(const std::string& name) { vars_[name] = std::nullopt; }

  // Faults. fail(c, nth, err, count): counting calls of kind c from now on
  // (1-based), calls nth .. nth + count - 1 fail with err without reaching
  // the system (open returns -1, read/write/seek/length -1, the others -1).
  // A negative count fails every call from nth on. fail(c, 0) clears.
  void fail(Call c, int nth, int err = dos::ERR_IO, int count = 1);
  // The nth write (counted as above) writes only `bytes` bytes (0: disk full).
  void short_write(int nth, uint32_t bytes);
  // Syncs counted and failed as any call, but not waiting for the disk
  // when off (for tests that make many; nothing is lost short of a power
  // cut).
  void set_disk_syncs(bool on) { disk_syncs_ = on; }
  // Calls of kind c made since construction (failed ones included).
  int calls(Call c) const { return calls_[static_cast<int>(c)]; }

  dos::Handle open(const char* path, unsigned flags, unsigned perm = 0666) override;
  int close(dos::Handle h) override;
  int32_t read(dos::Handle h, void* buf, uint32_t count) override;
  int32_t read_unlocked_range(dos::Handle h, void* buf, uint32_t count) override;  // counted as a Read
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override;
  int32_t seek(dos::Handle h, int32_t offset, int origin) override;
  int32_t file_length(dos::Handle h) override;
  int remove(const char* path) override;
  int rename(const char* from, const char* to) override;
  int sync(dos::Handle h) override;
  int sync_dir(const char* path) override;
  int link(const char* from, const char* to) override;
  int replace(const char* from, const char* to) override;
  int set_length(dos::Handle h, int32_t length) override;
  int lock(dos::Handle h, uint32_t offset, uint32_t length) override;
  int unlock(dos::Handle h, uint32_t offset, uint32_t length) override;
  uint16_t version() override;
  const char* getenv(const char* name) override;
  int32_t time_now() override;
  int32_t ticks() override;
  void delay_ms(uint32_t ms) override;
  void sleep_s(uint32_t seconds) override;
  void write_stdout(const char* data, size_t n) override;
  void write_console(const char* data, size_t n) override;
  void clear_screen() override;

 private:
  // True (with the error set) when this call of kind c is to fail.
  bool injected(Call c);

  dos::Env* previous_;
  uint64_t now_ms_ = 0;
  int delay_calls_ = 0;
  uint64_t delayed_ms_ = 0;
  int sleep_calls_ = 0;
  std::optional<uint16_t> version_;
  std::optional<int32_t> time_;
  std::map<std::string, std::optional<std::string>> vars_;
  int calls_[static_cast<int>(Call::Count_)] = {};
  struct Fault { int first = 0; int count = 0; int err = 0; };
  Fault faults_[static_cast<int>(Call::Count_)];
  bool disk_syncs_ = true;
  int short_write_nth_ = 0;
  uint32_t short_write_bytes_ = 0;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name, with the system's separator in place of each "/"
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Sets the time zone of this process's C library (TZ, read again); an
// empty value unsets it.
void set_time_zone(const std::string& tz);

// Whole-file helpers on host paths, for fixtures and checks.
std::string read_file(const std::string& host_path);
void write_file(const std::string& host_path, const std::string& bytes);

}  // namespace testing_support
