// The shared test doubles and fixtures of fake_env.h.

#include "tests/support/fake_env.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

// Stands between the code under test and the dos layer: the file calls overridden here are
// counted, then failed with a chosen error or passed to the wrapped Env, while clock, pauses and
// output stay in memory. The constructor hands the Env in force to the base before taking its
// place, and the destructor puts it back, so stacked instances must go in reverse order of
// creation. injected() is the common gate: it keeps the counters from which fail() and
// short_write() reckon, and reads the faults fail() sets. The rest are fixtures for directories,
// files and the time zone.
FakeEnv::FakeEnv() : dos::EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }

FakeEnv::~FakeEnv() { dos::set_env(previous_); }

void FakeEnv::fail(Call c, int nth, int err, int count) {
  Fault& f = faults_[static_cast<int>(c)];
  if (nth <= 0) {
    f = Fault{};
    return;
  }
  // Stored as an absolute call number: after 4 writes, fail(Call::Write, 2) sets first to 6. A
  // later fail() for the same kind replaces this one.
  f.first = calls_[static_cast<int>(c)] + nth;
  f.count = count;
  f.err = err;
}

void FakeEnv::short_write(int nth, uint32_t bytes) {
  short_write_nth_ = nth > 0 ? calls_[static_cast<int>(Call::Write)] + nth : 0;
  short_write_bytes_ = bytes;
}

bool FakeEnv::injected(Call c) {
  int i = static_cast<int>(c);
  // Counted before the decision, so failed calls count too and numbers start at 1; that leaves 0
  // free to mean "no fault".
  int n = ++calls_[i];
  const Fault& f = faults_[i];
  if (f.first == 0 || n < f.first) return false;
  // The window is half open: first 6 with count 2 fails calls 6 and 7 and lets 8 through. A
  // negative count skips this test, so the fault has no end.
  if (f.count >= 0 && n >= f.first + f.count) return false;
  dos::set_error(f.err);
  return true;
}

dos::Handle FakeEnv::open(const char* path, unsigned flags, unsigned perm) {
  if (injected(Call::Open)) return -1;
  return target()->open(path, flags, perm);
}

// A failed close still frees the handle, as a system's close does: a
// handle kept open would hold its file (on Windows, its name) to the end.
int FakeEnv::close(dos::Handle h) {
  if (injected(Call::Close)) {
    // The real close may set an error of its own, so the injected one is saved and put back for
    // the caller.
    int err = dos::last_error();
    target()->close(h);
    dos::set_error(err);
    return -1;
  }
  return target()->close(h);
}

int32_t FakeEnv::read(dos::Handle h, void* buf, uint32_t count) {
  if (injected(Call::Read)) return -1;
  return target()->read(h, buf, count);
}

int32_t FakeEnv::read_unlocked_range(dos::Handle h, void* buf, uint32_t count) {
  if (injected(Call::Read)) return -1;
  return target()->read_unlocked_range(h, buf, count);
}

int32_t FakeEnv::write(dos::Handle h, const void* buf, uint32_t count) {
  if (injected(Call::Write)) return -1;
  // injected() has just counted this write, so calls() is its own number. A fault on the same
  // number returns above and wins.
  if (short_write_nth_ != 0 && calls(Call::Write) == short_write_nth_) {
    short_write_nth_ = 0;
    dos::set_error(dos::ERR_NOSPC);
    // A limit of 10 lets a 512-byte write store 10 bytes and a 4-byte write all 4. The caller gets
    // the count stored, not -1.
    if (short_write_bytes_ == 0 || count == 0) return 0;
    return target()->write(h, buf, count < short_write_bytes_ ? count : short_write_bytes_);
  }
  return target()->write(h, buf, count);
}

int32_t FakeEnv::seek(dos::Handle h, int32_t offset, int origin) {
  if (injected(Call::Seek)) return -1;
  return target()->seek(h, offset, origin);
}

int32_t FakeEnv::file_length(dos::Handle h) {
  if (injected(Call::Length)) return -1;
  return target()->file_length(h);
}

int FakeEnv::remove(const char* path) {
  if (injected(Call::Remove)) return -1;
  return target()->remove(path);
}

int FakeEnv::rename(const char* from, const char* to) {
  if (injected(Call::Rename)) return -1;
  return target()->rename(from, to);
}

int FakeEnv::sync(dos::Handle h) {
  if (injected(Call::Sync)) return -1;
  // The switch is looked at after injected(), so a sync can be counted and failed even when the
  // disk is left out.
  return disk_syncs_ ? target()->sync(h) : 0;
}

int FakeEnv::sync_dir(const char* path) {
  if (injected(Call::SyncDir)) return -1;
  return disk_syncs_ ? target()->sync_dir(path) : 0;
}

int FakeEnv::link(const char* from, const char* to) {
  if (injected(Call::Link)) return -1;
  return target()->link(from, to);
}

int FakeEnv::replace(const char* from, const char* to) {
  if (injected(Call::Rename)) return -1;
  return target()->replace(from, to);
}

int FakeEnv::set_length(dos::Handle h, int32_t length) {
  if (injected(Call::SetLength)) return -1;
  return target()->set_length(h, length);
}

int FakeEnv::lock(dos::Handle h, uint32_t offset, uint32_t length) {
  if (injected(Call::Lock)) return -1;
  return target()->lock(h, offset, length);
}

int FakeEnv::unlock(dos::Handle h, uint32_t offset, uint32_t length) {
  if (injected(Call::Unlock)) return -1;
  return target()->unlock(h, offset, length);
}

uint16_t FakeEnv::version() { return version_ ? *version_ : target()->version(); }

const char* FakeEnv::getenv(const char* name) {
  // No entry asks the wrapped Env; an entry without a value hides the real variable. A returned
  // value points into vars_, so it holds only until that variable is changed or this object goes.
  auto it = vars_.find(name);
  if (it == vars_.end()) return target()->getenv(name);
  return it->second ? it->second->c_str() : nullptr;
}

int32_t FakeEnv::time_now() { return time_ ? *time_ : target()->time_now(); }

// Multiplying first keeps the fraction until the division: 54 ms gives 0 ticks, 55 ms gives 1,
// 1000 ms gives 18.
int32_t FakeEnv::ticks() { return static_cast<int32_t>(now_ms_ * 182 / 10000); }

void FakeEnv::delay_ms(uint32_t ms) {
  if (ms == 0) return;
  ++delay_calls_;
  delayed_ms_ += ms;
  now_ms_ += ms;
}

void FakeEnv::sleep_s(uint32_t seconds) {
  if (seconds == 0) return;
  ++sleep_calls_;
  // Widened first, as the product would wrap in 32 bits above 4294967 seconds. Sleeps move the
  // clock but are not added to delayed_ms().
  now_ms_ += static_cast<uint64_t>(seconds) * 1000;
}

void FakeEnv::write_stdout(const char* data, size_t n) { out.append(data, n); }
void FakeEnv::write_console(const char* data, size_t n) { console.append(data, n); }
void FakeEnv::clear_screen() { ++clear_screen_calls; }

// A name no other test (of this run or another) has: made, not found.
TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = base / ("voran-test-" + std::to_string(random() % 100000000000ULL));
    std::error_code ec;
    // True only when this call made the directory; a name already taken, or an error, leads to
    // another random name.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing out of a destructor.
  std::error_code ec;
  // A test may have taken write permission away; give it back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are passed over because permissions() would follow them and change a directory outside
    // this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
  std::string host = path_ + "/" + name;
  if constexpr (std::filesystem::path::preferred_separator != '/') {
    std::replace(host.begin(), host.end(), '/', static_cast<char>(std::filesystem::path::preferred_separator));
  }
  return host;
}

void set_time_zone(const std::string& tz) {
#if defined(_WIN32)
  ::_putenv_s("TZ", tz.c_str());
  ::_tzset();
#else
  // An empty TZ is not the same as none to the C library, so an empty argument removes the
  // variable.
  if (tz.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz.c_str(), 1);
  }
  ::tzset();
#endif
}

std::string read_file(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + host_path);
  std::ostringstream s;
  // An empty file sets the fail bit on s, not an exception, and str() still gives the empty
  // string.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& host_path, const std::string& bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + host_path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed here so that a failure to store the buffered bytes is thrown; the stream's destructor
  // would hide it.
  if (!out.flush()) throw std::runtime_error("cannot write " + host_path);
}

}  // namespace testing_support
