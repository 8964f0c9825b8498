// The stores of peers.h. Each peer is used as its own documentation asks for
// a store shared by several processes: tdb with its record locks, gdbm with
// its file lock, LMDB with a transaction per operation.

#include "bench/peers.h"

#include <sys/types.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <gdbm.h>
#include <lmdb.h>
#include <tdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "dram/dram.h"

namespace bench {

// Exits the whole process with status 1, so code after a failed check can rely on the check having
// passed. std::exit does not unwind the stack, so a store held by a local variable is not closed
// on this path.
void die(const std::string& what) {
  std::fprintf(stderr, "voran_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

// The engine with its syncs switched off, as tdb and gdbm run by default:
// every sync succeeds at once. Installed for as long as it lives.
class NoSyncEnv : public dos::EnvWrapper {
 public:
  // The base class gets the environment in force at this moment, so calls other than the two syncs
  // still go where they went before.
  NoSyncEnv() : EnvWrapper(dos::env()) { previous_ = dos::set_env(this); }
  ~NoSyncEnv() override { dos::set_env(previous_); }
  int sync(dos::Handle) override { return 0; }
  int sync_dir(const char*) override { return 0; }

 private:
  dos::Env* previous_;
};

// Every operation goes through one control block: the key is written into STRING_KEY, a record to
// add into USER_REC, and a return of 0 from DRAM counts as success. A call overwrites what the
// last one left there, so operations on one store must not overlap.
class EngineStore final : public Store {
 public:
  EngineStore(const std::string& dir, Sync sync, bool scan, bool locking) : sync_(sync) {
    // Installed before the open, so the open runs without syncs too. As a member it outlives the
    // destructor's body, which means the closing call is still covered.
    if (sync == Sync::Off) no_sync_ = std::make_unique<NoSyncEnv>();
    code_ = scan ? dram::DRAM_CODE_ADD : dram::DRAM_CODE_ADD_NO_SCAN;
    block_ = dram::ALLOCATE_FCB();
    if (block_ == nullptr) die("out of memory");
    block_->RECORD_LOCKING = locking ? 1 : 0;
    block_->DAT_RECSIZE = sizeof(dram::USER_RECORD);
    block_->DAT_KEYPOS = 1;
    block_->DAT_KEYTYPE = dram::KEY_USER;
    std::snprintf(block_->DRAM_PATH, sizeof block_->DRAM_PATH, "B:\\%s", dir.c_str());
    std::snprintf(block_->DRAM_FNAME, sizeof block_->DRAM_FNAME, "%s", ENGINE_BASE);
    if (dram::DRAM(dram::DRAM_CODE_OPEN, block_) != 0) die("the engine cannot open " + dir);
  }
  ~EngineStore() override {
    // The close still needs the block, so the block is released after it.
    dram::DRAM(dram::DRAM_CODE_CLOSE, block_);
    dram::RELEASE_FCB(block_);
  }
  const char* name() const override { return sync_ == Sync::On ? "engine+sync" : "engine"; }

  bool fetch(const std::string& key) override {
    set_key(key);
    return dram::DRAM(dram::DRAM_CODE_READ, block_) == 0;
  }
  bool insert(const std::string& key, const std::string& value) override {
    set_key(key);
    // Copies a full USER_RECORD whatever the length of value, so value must hold at least that
    // many bytes.
    std::memcpy(block_->USER_REC, value.data(), sizeof(dram::USER_RECORD));
    return dram::DRAM(code_, block_) == 0;
  }
  bool remove(const std::string& key) override {
    set_key(key);
    return dram::DRAM(dram::DRAM_CODE_DELETE, block_) == 0;
  }
  bool rebuild() override { return dram::DRAM(dram::DRAM_CODE_REORG, block_) == 0; }

 private:
  void set_key(const std::string& key) {
    std::snprintf(block_->STRING_KEY, sizeof block_->STRING_KEY, "%s", key.c_str());
  }

  Sync sync_;
  std::unique_ptr<NoSyncEnv> no_sync_;
  struct dram::DRAM* block_ = nullptr;
  int16_t code_;
};

// The datum borrows the string's bytes without copying them, so the string must outlive the call
// that uses it. The cast is there because TDB_DATA has no const pointer.
TDB_DATA datum_of(const std::string& s) {
  return TDB_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
}

class TdbStore final : public Store {
 public:
  TdbStore(const std::string& dir, bool create) {
    std::string path = dir + "/users.tdb";
    // The second argument is tdb's number of hash chains. Without create, a missing file makes the
    // open fail and ends the program.
    tdb_ = tdb_open(path.c_str(), 32117, TDB_DEFAULT, O_RDWR | (create ? O_CREAT : 0), 0600);
    if (tdb_ == nullptr) die("tdb cannot open " + path);
  }
  ~TdbStore() override { tdb_close(tdb_); }
  const char* name() const override { return "tdb"; }

  bool fetch(const std::string& key) override {
    TDB_DATA d = tdb_fetch(tdb_, datum_of(key));
    if (d.dptr == nullptr) return false;
    // tdb_fetch hands back a malloc'd copy that the caller owns.
    std::free(d.dptr);
    return true;
  }
  bool insert(const std::string& key, const std::string& value) override {
    // TDB_INSERT refuses a key that is already present, so a duplicate gives false and the stored
    // value stays.
    return tdb_store(tdb_, datum_of(key), datum_of(value), TDB_INSERT) == 0;
  }
  bool remove(const std::string& key) override { return tdb_delete(tdb_, datum_of(key)) == 0; }
  bool rebuild() override { return tdb_repack(tdb_) == 0; }

 private:
  struct tdb_context* tdb_;
};

datum gdbm_datum(const std::string& s) { return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())}; }

class GdbmStore final : public Store {
 public:
  GdbmStore(const std::string& dir, bool create) {
    std::string path = dir + "/users.gdbm";
    // Both modes open as a writer, which holds gdbm's lock on the file until gdbm_close. Block
    // size 0 leaves the choice to gdbm.
    db_ = gdbm_open(path.c_str(), 0, create ? GDBM_WRCREAT : GDBM_WRITER, 0600, nullptr);
    if (db_ == nullptr) die("gdbm cannot open " + path);
  }
  ~GdbmStore() override { gdbm_close(db_); }
  const char* name() const override { return "gdbm"; }

  bool fetch(const std::string& key) override {
    datum d = gdbm_fetch(db_, gdbm_datum(key));
    if (d.dptr == nullptr) return false;
    std::free(d.dptr);
    return true;
  }
  bool insert(const std::string& key, const std::string& value) override {
    return gdbm_store(db_, gdbm_datum(key), gdbm_datum(value), GDBM_INSERT) == 0;
  }
  bool remove(const std::string& key) override { return gdbm_delete(db_, gdbm_datum(key)) == 0; }
  bool rebuild() override { return gdbm_reorganize(db_) == 0; }

 private:
  GDBM_FILE db_;
};

MDB_val mdb_val_of(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// For steps that have to succeed. Ordinary outcomes, such as a missing key or a duplicate, are
// returned as false by the operations instead.
void mdb_check(int rc, const char* what) {
  if (rc != 0) die(std::string("LMDB ") + what + ": " + mdb_strerror(rc));
}

class LmdbStore final : public Store {
 public:
  LmdbStore(const std::string& dir, bool create, Sync sync) : dir_(dir), sync_(sync) {
    (void)create;  // LMDB makes its files in the directory as needed
    mdb_check(mdb_env_create(&env_), "env");
    // The map size is the upper limit of the database: 256 << 20 is 268,435,456 bytes. A put that
    // needs more fails, and insert then returns false.
    mdb_check(mdb_env_set_mapsize(env_, size_t{256} << 20), "map size");
    mdb_check(mdb_env_open(env_, dir.c_str(), sync == Sync::On ? 0 : MDB_NOSYNC, 0600), "open");
    MDB_txn* txn;
    // A database handle is opened inside a transaction, and the commit is what makes dbi_ usable
    // by later ones.
    mdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    mdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    mdb_check(mdb_txn_commit(txn), "commit");
    mdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "reader");
    // Reset gives up the snapshot but keeps the transaction object for fetch to renew. Left
    // active, it would pin old pages and keep writers from reusing them.
    mdb_txn_reset(reader_);
  }
  ~LmdbStore() override {
    // Transactions must be ended before their environment is closed.
    mdb_txn_abort(reader_);
    mdb_env_close(env_);
  }
  const char* name() const override { return sync_ == Sync::On ? "lmdb+sync" : "lmdb"; }

  // A read transaction per fetch, renewed as LMDB advises for short reads.
  bool fetch(const std::string& key) override {
    mdb_check(mdb_txn_renew(reader_), "renew");
    MDB_val k = mdb_val_of(key), v;
    // The value points into the map and is valid only until the reset, so just the result of the
    // lookup is kept.
    bool found = mdb_get(reader_, dbi_, &k, &v) == 0;
    mdb_txn_reset(reader_);
    return found;
  }
  bool insert(const std::string& key, const std::string& value) override {
    return write([&](MDB_txn* txn) {
      MDB_val k = mdb_val_of(key), v = mdb_val_of(value);
      // With MDB_NOOVERWRITE an existing key returns an error, so write aborts and insert gives
      // false.
      return mdb_put(txn, dbi_, &k, &v, MDB_NOOVERWRITE);
    });
  }
  bool remove(const std::string& key) override {
    return write([&](MDB_txn* txn) {
      MDB_val k = mdb_val_of(key);
      return mdb_del(txn, dbi_, &k, nullptr);
    });
  }
  // A compacting copy into a directory of its own, LMDB's way of shedding
  // free pages.
  bool rebuild() override {
    std::string copy = dir_ + "/compact";
    // LMDB will not copy over an existing data file, so the one from an earlier rebuild goes
    // first. The store itself keeps running on its original files.
    std::remove((copy + "/data.mdb").c_str());
    ::mkdir(copy.c_str(), 0700);
    return mdb_env_copy2(env_, copy.c_str(), MDB_CP_COMPACT) == 0;
  }

 private:
  // Runs change in a write transaction of its own; change returns an LMDB code, and anything but 0
  // aborts. Commit frees the transaction even when it fails, so no abort follows it.
  template <typename Change>
  bool write(Change change) {
    MDB_txn* txn;
    mdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    if (change(txn) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }

  std::string dir_;
  Sync sync_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* reader_ = nullptr;
};

}  // namespace

// With Sync::Off, stores must be closed in the reverse order of opening, since each puts back the
// environment it found.
std::unique_ptr<Store> open_engine(const std::string& dir, Sync sync, bool scan, bool locking) {
  return std::make_unique<EngineStore>(dir, sync, scan, locking);
}
std::unique_ptr<Store> open_tdb(const std::string& dir, bool create) {
  return std::make_unique<TdbStore>(dir, create);
}
std::unique_ptr<Store> open_gdbm(const std::string& dir, bool create) {
  return std::make_unique<GdbmStore>(dir, create);
}
std::unique_ptr<Store> open_lmdb(const std::string& dir, bool create, Sync sync) {
  return std::make_unique<LmdbStore>(dir, create, sync);
}

}  // namespace bench
