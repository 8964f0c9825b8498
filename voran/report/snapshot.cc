#include "voran/report/snapshot.h"

#include <algorithm>
#include <cstring>

#include "dos/dos.h"
#include "dram/check.h"
#include "dram/crc.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "dram/open.h"
#include "dram/probe.h"
#include "futil/futil.h"

namespace voran_report {

namespace {

// No slot can name a record past 65,535, nor a table be larger than this.
constexpr uint32_t MAX_RECORDS = 65535;
constexpr uint32_t MAX_INDEX_BYTES = sizeof(dram::IDX_RECORD) * (32117 + 1);

// Reads a newly opened file from its start, at most max bytes, in large
// transfers, under both tokens: the only ranges any party locks are the
// tokens, and this process holds them, so no other handle's lock can cover
// a byte read and the system is not asked about locks. A transfer the
// system refuses by itself over a lock (Windows may) is asked for again in
// the engine's rhythm.
bool read_whole(dos::Handle h, uint32_t max, std::vector<dram::BYTE>* bytes, uint32_t* file_length) {
  int32_t length = dos::file_length(h);  // the handle is new: at the start
  if (length < 0) return false;
  *file_length = static_cast<uint32_t>(length);
  bytes->resize(std::min(static_cast<uint32_t>(length), max));
  size_t done = 0;
  for (int refusals = 0; done < bytes->size();) {
    int32_t got = dos::read_unlocked_range(h, bytes->data() + done, static_cast<uint32_t>(bytes->size() - done));
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && dos::last_error() == dos::ERR_LOCKED && refusals++ < dram::RETRY_LIMIT) {
      dos::delay_ms(dram::RETRY_PAUSE_MS);
    } else {
      bytes->resize(done);  // the file shrank meanwhile: what there is
      return got == 0;
    }
  }
  return true;
}

// How often a pair whose names led elsewhere is taken again: as an open
// that met a stale name is tried again (dos.h: STALE_NAME_WAIT_MS).
constexpr uint32_t STALE_NAME_TRIES = dos::STALE_NAME_WAIT_MS / dos::STALE_NAME_PAUSE_MS;

// The pair opened and locked: the data-file token first, and only then the
// index opened, so that it is the index in force (a rebuild swaps it only
// while holding the token). A lock refused for another cause than another
// party's lock, through a handle its name no longer leads to, sets stale:
// a network client refuses a lock through a handle of a file another
// machine removed (an index renamed away by one rebuild and replaced by the
// next), and the open left that name to be checked later.
Snapshot::Status lock_pair(struct dram::DRAM* block, Snapshot* snap, bool* stale) {
  unsigned mode = dram::O_MODE(dos::OPEN_READ) | dos::OPEN_NAME_LATER;
  block->DAT_HANDLE = dos::open(snap->data_name.c_str(), mode);
  if (block->DAT_HANDLE <= 0) return Snapshot::UNUSABLE;
  bool locked = dram::LOCK_DAT(block, 0, static_cast<dram::LONGINTEGER>(snap->record_size)) == 0;
  if (locked) {
    block->IDX_HANDLE = dos::open(snap->index_name.c_str(), mode);
    if (block->IDX_HANDLE <= 0) return Snapshot::UNUSABLE;
    locked = dram::LOCK_IDX(block, 0, sizeof(dram::IDX_RECORD)) == 0;
  }
  if (!locked) {
    snap->lock_error = dos::last_error();
    bool index = block->IDX_HANDLE > 0;
    const std::string& name = index ? snap->index_name : snap->data_name;
    *stale = snap->lock_error != dos::ERR_LOCKED &&
             !dos::same_file(index ? block->IDX_HANDLE : block->DAT_HANDLE, name.c_str());
    return Snapshot::BUSY;
  }
  return Snapshot::READ;
}

void release_pair(struct dram::DRAM* block) {
  dram::UNLOCK_IDX(block);
  dram::UNLOCK_DAT(block);
  if (block->IDX_HANDLE > 0) dos::close(block->IDX_HANDLE);
  if (block->DAT_HANDLE > 0) dos::close(block->DAT_HANDLE);
  block->DAT_HANDLE = block->IDX_HANDLE = -1;
}

// The pair locked, its two names checked once both locks are held (the
// opens leave that to this check where one listing read now serves both,
// dos.h: OPEN_NAME_LATER): a network client may still lead a name to a file
// another machine renamed away, and then the pair is let go and taken again.
Snapshot::Status lock_named_pair(struct dram::DRAM* block, Snapshot* snap) {
  for (uint32_t tries = 1;; ++tries) {
    bool stale = false;
    Snapshot::Status status = lock_pair(block, snap, &stale);
    if (status == Snapshot::READ) {
      stale = !dos::same_file(block->DAT_HANDLE, snap->data_name.c_str()) ||
              !dos::same_file(block->IDX_HANDLE, snap->index_name.c_str());
    }
    if (!stale) return status;
    release_pair(block);
    if (tries == STALE_NAME_TRIES) return Snapshot::UNUSABLE;
    if (tries > 1) dos::delay_ms(dos::STALE_NAME_PAUSE_MS);
  }
}

// The reads under the locks.
Snapshot::Status read_pair(struct dram::DRAM* block, Snapshot* snap) {
  if (Snapshot::Status status = lock_named_pair(block, snap); status != Snapshot::READ) return status;
  dram::PAIR_BYTES& files = snap->files;
  if (!read_whole(block->IDX_HANDLE, MAX_INDEX_BYTES + 1, &files.idx, &files.idx_length) ||
      !read_whole(block->DAT_HANDLE, static_cast<uint32_t>(snap->record_size) * (MAX_RECORDS + 1), &files.ctl,
                  &files.ctl_length)) {
    return Snapshot::READ_FAILED;
  }
  snap->table_size = dram::TABLE_SIZE(static_cast<int32_t>(files.idx.size()));
  if (snap->table_size == 0) return Snapshot::UNUSABLE;
  snap->records = static_cast<uint32_t>(files.ctl.size() / static_cast<size_t>(snap->record_size));
  return Snapshot::READ;
}

// The keyed read's search over the snapshot, as the engine's read takes it
// over the files: slot, hash code, record, key. The sequence's step is added
// without a division (the census makes a search for every record of every
// area).
template <class Matches>
int16_t search(const Snapshot& snap, dram::INTEGER code, const Sequence& sequence, Matches matches, uint32_t* found) {
  if (snap.table_size == 0) return -1;
  const uint32_t n = snap.table_size, home = sequence.home, step = sequence.step;
  const size_t size = static_cast<size_t>(snap.record_size);
  uint32_t p = home;
  do {
    const dram::IDX_RECORD slot = snap.slot(p + 1);
    if (slot.HASH_PTR == 0) break;
    if (slot.HASH_CODE == code) {
      // A record cut short by the end of the data file cannot be read (one
      // wholly past it is merely no match).
      size_t at = static_cast<size_t>(slot.HASH_PTR) * size;
      if (at + size > snap.data_size()) {
        if (at < snap.data_size()) return dram::DRAM_IO_ERROR;
      } else {
        const unsigned char* rec = snap.files.ctl.data() + at;
        if (matches(rec)) {
          *found = slot.HASH_PTR;
          return rec[0];
        }
      }
    }
    p += step;
    if (p >= n) p -= n;
  } while (p != home);
  return -1;
}

}  // namespace

Snapshot::Status take_snapshot(const char* directory, const char* base, int16_t record_size, Snapshot* snap) {
  *snap = Snapshot{};
  snap->record_size = record_size;
  struct dram::DRAM* block = dram::ALLOCATE_FCB();
  if (block == nullptr) return Snapshot::READ_FAILED;
  block->RECORD_LOCKING = 1;
  block->DAT_RECSIZE = record_size;
  block->DAT_HANDLE = block->IDX_HANDLE = -1;
  Snapshot::Status status = Snapshot::UNUSABLE;
  if (std::strlen(directory) < sizeof block->DRAM_PATH && std::strlen(base) < sizeof block->DRAM_FNAME) {
    futil::FARSTRCPY(block->DRAM_PATH, directory);
    futil::FARSTRCPY(block->DRAM_FNAME, base);
    if (dram::BUILD_FILENAMES(block)) {
      snap->data_name = dram::DAT_FILE;
      snap->index_name = dram::IDX_FILE;
      status = read_pair(block, snap);
    }
  }
  release_pair(block);
  dram::RELEASE_FCB(block);
  return status;
}

// A read snapshot holds the whole index (a longer one has no table size)
// and as much of the data file as the checker looks at: the checker runs
// over the bytes as read, for its faults alone.
void check_snapshot(const Snapshot& snap, int16_t keytype, dram::CHECK_REPORT* report) {
  dram::check_files(keytype, snap.record_size, snap.files, report, false);
}

Sequence sequence_of(dram::INTEGER code, dram::INTEGER table_size) {
  if (table_size == 0) return Sequence{};
  dram::HASH_MAX = table_size;
  dram::HASH_CRC = code;
  dram::START_HASH();
  return Sequence{dram::HASH_FIRST, dram::DELTA_HASH};
}

int16_t find_number(const Snapshot& snap, dram::INTEGER code, const Sequence& sequence, dram::LONGINTEGER number) {
  uint32_t found = 0;
  return search(
      snap, code, sequence,
      [number](const unsigned char* rec) {
        dram::USER_MSG_RECORD r;
        std::memcpy(&r, rec, sizeof r);
        return r.USER_MSG_CALLER_NO == number;
      },
      &found);
}

int16_t find_name(const Snapshot& snap, dram::INTEGER code, const char* upper, uint32_t* found) {
  return search(
      snap, code, sequence_of(code, snap.table_size),
      [upper](const unsigned char* rec) {
        dram::USER_RECORD r;
        std::memcpy(&r, rec, sizeof r);
        return dram::NAME_MATCHES(&r, upper);
      },
      found);
}

dram::INTEGER name_hash(const std::string& name, std::string* upper) {
  struct dram::DRAM block {};  // the hash looks at STRING_KEY alone
  std::memcpy(block.STRING_KEY, name.data(), std::min(name.size(), sizeof block.STRING_KEY - 1));
  dram::INTEGER code = dram::CRC_CALC(&block);
  *upper = block.STRING_KEY;
  return code;
}

}  // namespace voran_report
