// The stores the benchmark runs side by side on the same work: the engine
// and its peers (tdb, gdbm, LMDB), each behind the same few calls. Keys are
// callers' names, values their 176-byte records.
#pragma once

#include <memory>
#include <string>

namespace bench {

class Store {
 public:
  virtual ~Store() = default;
  virtual const char* name() const = 0;
  // True when the key is there (its value read into the store's buffer).
  virtual bool fetch(const std::string& key) = 0;
  // Adds a key that is not there; true when added.
  virtual bool insert(const std::string& key, const std::string& value) = 0;
  virtual bool remove(const std::string& key) = 0;
  // The store's own reorganisation of its files in place.
  virtual bool rebuild() = 0;
};

// Whether a store's writes reach the disk before the call returns.
enum class Sync { Off, On };

// Each opens the store whose files are in dir (creating them when
// create is set); the process ends with a message when that fails. The
// engine's dir is a directory of drive B: (set by the benchmark), its
// database ENGINE_BASE there; its insert is code 3 when scan is set, else 7;
// it takes the engine's locks (RECORD_LOCKING) unless locking is cleared.
std::unique_ptr<Store> open_engine(const std::string& dir, Sync sync, bool scan = false, bool locking = true);
std::unique_ptr<Store> open_tdb(const std::string& dir, bool create);
std::unique_ptr<Store> open_gdbm(const std::string& dir, bool create);
std::unique_ptr<Store> open_lmdb(const std::string& dir, bool create, Sync sync);

// The engine's database files in dir: USER.CTL and USER.IDX.
inline constexpr const char* ENGINE_BASE = "USER";

// Ends the benchmark with a message on standard error.
[[noreturn]] void die(const std::string& what);

}  // namespace bench
