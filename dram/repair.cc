// check --repair and recover: the pair read whole, mended or rebuilt in
// memory, and written back in the engine's order (records, synced, before
// the slots that reach them).

#include "dram/repair.h"

#include <cstring>

#include "dos/dos.h"
#include "dram/crc.h"
#include "dram/fileio.h"
#include "dram/internal.h"
#include "dram/keep.h"
#include "dram/lock.h"
#include "dram/open.h"
#include "dram/ops.h"
#include "dram/probe.h"
#include "dram/reorg.h"

namespace dram {

namespace {

constexpr uint32_t SLOT = sizeof(IDX_RECORD);

// The pair in memory, with what a mend changed, for writing back.
class Pair {
 public:
  Pair(struct DRAM* block, PAIR_BYTES* files)
      : block_(block), f_(*files), recsize_(static_cast<uint32_t>(block->DAT_RECSIZE)) {}

  uint32_t records() const { return static_cast<uint32_t>(f_.ctl.size() / recsize_) - 1; }
  uint32_t table_size() const { return static_cast<uint32_t>(f_.idx.size() / SLOT) - 1; }
  BYTE* record(uint32_t r) { return f_.ctl.data() + recsize_ * r; }
  IDX_RECORD* slot(uint32_t k) { return reinterpret_cast<IDX_RECORD*>(f_.idx.data() + SLOT * k); }
  void record_changed(uint32_t r) { changed_records_.push_back(r); }
  void slot_changed(uint32_t k) { changed_slots_.push_back(k); }

  // The code a record's slot should hold: the hash of its name (key type
  // 0, through the engine's own CRC), or the stored code (key type 1,
  // whose records do not hold the name).
  uint16_t key_code(uint32_t r) {
    const BYTE* rec = record(r);
    if (block_->DAT_KEYTYPE != KEY_USER) return get16(rec + offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE));
    std::memset(block_->STRING_KEY, 0, sizeof block_->STRING_KEY);
    std::memcpy(block_->STRING_KEY, rec + offsetof(USER_RECORD, USER_NAME), sizeof(USER_RECORD::USER_NAME));
    return CRC_CALC(block_);
  }
  // The record's key in parentheses, for a message: ("JANE DOE").
  std::string key_shown(uint32_t r) {
    // Built by appends: gcc 12's -Wrestrict misreads the inlined
    // const char* + std::string&& at -O3.
    std::string shown = "(";
    shown += key_text(block_->DAT_KEYTYPE, record(r), recsize_);
    shown += ')';
    return shown;
  }
  size_t stored_code_at() const {
    return block_->DAT_KEYTYPE == KEY_USER ? offsetof(USER_RECORD, USER_HASH_CODE)
                                           : offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE);
  }

  // The first empty slot on code's sequence, or 0 when the table is full.
  uint32_t free_slot(uint16_t code) {
    HASH_MAX = static_cast<INTEGER>(table_size());
    HASH_CRC = code;
    return FIRST_EMPTY(slot(0)) ? HASH_VALUE + 1u : 0;
  }

  // Writes what changed: the data file cut to whole records, the changed
  // records, a sync, the changed slots, a sync.
  bool write_back(bool cut) {
    int32_t whole = static_cast<int32_t>((records() + 1) * recsize_);
    if (cut && dos::set_length(block_->DAT_HANDLE, whole) != 0) return false;
    for (uint32_t r : changed_records_) {
      if (SEEKFILE(block_->DAT_HANDLE, recsize_ * r, 0) != 0 ||
          WRITEFILE(block_->DAT_HANDLE, record(r), static_cast<int16_t>(recsize_)) != static_cast<int16_t>(recsize_)) {
        return false;
      }
    }
    if ((cut || !changed_records_.empty()) && !sync_file(block_->DAT_HANDLE)) return false;
    for (uint32_t k : changed_slots_) {
      *block_->IDX_REC = *slot(k);
      if (!WRITE_SLOT_AT(block_, k * SLOT)) return false;
    }
    return changed_slots_.empty() || sync_file(block_->IDX_HANDLE);
  }

 private:
  struct DRAM* block_;
  PAIR_BYTES& f_;
  uint32_t recsize_;
  std::vector<uint32_t> changed_records_, changed_slots_;
};

// The mends of repair_database, on the pair in memory; each says what it did.
class Mender {
 public:
  Mender(Pair* pair, std::vector<std::string>* done) : p_(*pair), done_(*done) {}

  // False when an orphan found no free slot.
  bool run() {
    owner_.assign(p_.records() + 1, 0);
    mend_slots();
    if (!mend_orphans()) return false;
    mend_count();
    return true;
  }

 private:
  // Taken-over slots retired, and delete flags set from the records.
  void mend_slots() {
    for (uint32_t k = 1; k <= p_.table_size(); ++k) {
      IDX_RECORD* s = p_.slot(k);
      if (s->HASH_PTR == 0 || s->HASH_RE_USED != 0 || s->HASH_PTR > p_.records()) continue;
      BYTE deleted = p_.record(s->HASH_PTR)[0] != 0 ? 1 : 0;
      if (s->HASH_DEL_FLG != 0 && p_.key_code(s->HASH_PTR) != s->HASH_CODE) {
        s->HASH_RE_USED = 1;
        p_.slot_changed(k);
        done_.push_back(format("slot %u, whose record %u an interrupted add took over, marked re-used", k,
                               s->HASH_PTR));
        continue;
      }
      if (owner_[s->HASH_PTR] == 0) owner_[s->HASH_PTR] = k;
      if ((s->HASH_DEL_FLG != 0) != (deleted != 0)) {
        s->HASH_DEL_FLG = deleted;
        p_.slot_changed(k);
        done_.push_back(format("slot %u marked %s, as its record %u is", k, deleted ? "deleted" : "live",
                               s->HASH_PTR));
      }
    }
  }

  bool mend_orphans() {
    for (uint32_t r = 1; r <= p_.records(); ++r) {
      if (owner_[r] != 0) continue;
      BYTE* rec = p_.record(r);
      uint16_t code = p_.key_code(r);
      rec[0] = 1;
      put16(rec + p_.stored_code_at(), code);
      p_.record_changed(r);
      uint32_t k = p_.free_slot(code);
      if (k == 0) {
        done_.push_back(format("record %u %s left by an interrupted add: no free slot for it, the table is full", r,
                               p_.key_shown(r).c_str()));
        return false;
      }
      *p_.slot(k) = IDX_RECORD{1, 0, code, static_cast<INTEGER>(r)};
      p_.slot_changed(k);
      done_.push_back(format("record %u %s, left by an interrupted add, marked deleted and given slot %u "
                             "(dram undelete brings it back)",
                             r, p_.key_shown(r).c_str(), k));
    }
    return true;
  }

  void mend_count() {
    IDX_RECORD* header = p_.slot(0);
    if (header->HASH_CODE == p_.records()) return;
    done_.push_back(format("record count set from %u to %u", header->HASH_CODE, p_.records()));
    header->HASH_CODE = static_cast<INTEGER>(p_.records());
    p_.slot_changed(0);
  }

  Pair& p_;
  std::vector<std::string>& done_;
  std::vector<uint32_t> owner_;  // record -> the first slot that keeps it
};

bool keyed(const struct DRAM* block) { return block->DAT_KEYTYPE == KEY_USER || block->DAT_KEYTYPE == KEY_USER_MSG; }

bool read_pair(struct DRAM* block, PAIR_BYTES* files) {
  return read_whole(block->IDX_HANDLE, max_index_bytes(), &files->idx, &files->idx_length) &&
         read_whole(block->DAT_HANDLE, max_data_bytes(block->DAT_RECSIZE), &files->ctl, &files->ctl_length);
}

// The piece of a record at the end of the data file, if any (length 0
// when the file holds whole records), as the side file keeps it.
KEPT_BYTES piece_of(const struct DRAM* block, const PAIR_BYTES& files, const char* by, const char* why) {
  uint32_t size = static_cast<uint32_t>(block->DAT_RECSIZE);
  KEPT_BYTES piece;
  piece.record = files.ctl_length / size;
  uint32_t at = piece.record * size;
  piece.length = at < files.ctl.size() ? static_cast<uint32_t>(files.ctl.size()) - at : 0;
  piece.bytes = files.ctl.data() + at;
  piece.by = by;
  piece.why = why;
  return piece;
}

// " (\"CAROL GRANT\")" when the piece holds its whole key, else "".
std::string piece_key(const struct DRAM* block, const KEPT_BYTES& piece) {
  std::string key = key_text(block->DAT_KEYTYPE, piece.bytes, piece.length);
  return key.empty() ? key : " (" + key + ")";
}

// The repair under its locks, the pair open.
int16_t repair_open_pair(struct DRAM* block, REPAIR_REPORT* report) {
  PAIR_BYTES files;
  if (!read_pair(block, &files)) return 1;
  check_files(block->DAT_KEYTYPE, block->DAT_RECSIZE, files, &report->before, false);
  if (report->before.damage() != 0) return 2;
  if (report->before.faults.empty()) return 0;
  Pair pair(block, &files);
  if (!Mender(&pair, &report->done).run()) return -1;
  KEPT_BYTES piece = piece_of(block, files, "check --repair", "cut off the end of the data file");
  bool cut = piece.length != 0;
  if (cut) {
    // Kept before it goes: a piece that no slot reaches (the checker calls
    // one that a slot reaches damage, which stops the repair above).
    if (!keep_bytes(block, piece)) return DRAM_IO_ERROR;
    report->done.push_back(format("the piece of record %u%s at the end of the data file (%u bytes) cut off; its "
                                  "bytes are kept in %s",
                                  piece.record, piece_key(block, piece).c_str(), piece.length,
                                  side_file_shown(block).c_str()));
  }
  if (!pair.write_back(cut)) return DRAM_IO_ERROR;
  PAIR_BYTES mended;
  if (!read_pair(block, &mended)) return DRAM_IO_ERROR;
  check_files(block->DAT_KEYTYPE, block->DAT_RECSIZE, mended, &report->after, false);
  return 0;
}

// ---- recover ----

// The smallest table of PRIME, no smaller than at_least, that holds records
// at or below three quarters; 0 when none does.
uint32_t table_for(uint32_t records, uint32_t at_least) {
  for (INTEGER n : PRIME) {
    if (n >= at_least && records <= (static_cast<uint32_t>(n) * 3) / 4) return n;
  }
  return 0;
}

// A new index of n slots from the data file alone, into files->idx. The
// live records are placed first, then the deleted ones, each in file order:
// a read stops at the first record of its name on the sequence, so a name
// deleted and added again must meet its live record first (and an undelete
// of a name deleted twice takes the first in the file, as before).
void index_from_data(struct DRAM* block, PAIR_BYTES* files, uint32_t n) {
  files->idx.assign(SLOT * (n + 1), 0);
  Pair pair(block, files);
  uint32_t records = pair.records();
  for (BYTE deleted : {0, 1}) {
    for (uint32_t r = 1; r <= records; ++r) {
      if ((pair.record(r)[0] != 0 ? 1 : 0) != deleted) continue;
      uint16_t code = pair.key_code(r);
      *pair.slot(pair.free_slot(code)) = IDX_RECORD{deleted, 0, code, static_cast<INTEGER>(r)};
    }
  }
  pair.slot(0)->HASH_CODE = static_cast<INTEGER>(records);
  files->idx_length = static_cast<uint32_t>(files->idx.size());
}

// What reading an index file (the index or its backup) came to.
enum class INDEX_FILE { READ, ABSENT, UNREADABLE };

// Reads the named index (read-only) into files->idx. ABSENT only when the
// name is not there: the open fails for want of it, and no file of that
// name is seen. A file that is there but does not open or read whole (a
// transient fault, say) is UNREADABLE, and *why says which and the cause.
INDEX_FILE read_index(const char* name, PAIR_BYTES* files, std::string* why) {
  dos::set_error(dos::ERR_NONE);
  dos::Handle h = dos::open(name, O_MODE(dos::OPEN_READ));
  if (h <= 0) {
    int err = dos::last_error();
    if (err == dos::ERR_NOENT && !dos::file_exists(name)) return INDEX_FILE::ABSENT;
    *why = std::string("cannot be opened: ") + dos::error_text(err);
    return INDEX_FILE::UNREADABLE;
  }
  bool read = read_whole(h, max_index_bytes(), &files->idx, &files->idx_length);
  int err = dos::last_error();
  dos::close(h);
  if (read) return INDEX_FILE::READ;
  *why = std::string("cannot be read: ") + dos::error_text(err == dos::ERR_NONE ? dos::ERR_IO : err);
  return INDEX_FILE::UNREADABLE;
}

// Reads the named index and checks it against files->ctl. Of a damaged
// index recover names only the slots past the data file, so only their
// texts are made; an index with leftovers alone is the answer, with every
// text.
INDEX_FILE check_index(struct DRAM* block, const char* name, PAIR_BYTES* files, CHECK_REPORT* report,
                       std::string* why) {
  INDEX_FILE read = read_index(name, files, why);
  if (read != INDEX_FILE::READ) return read;
  list_faults(block->DAT_KEYTYPE, block->DAT_RECSIZE, *files, report, FAULT::SLOT_PAST_DATA);
  if (!report->faults.empty() && report->damage() == 0) {
    check_files(block->DAT_KEYTYPE, block->DAT_RECSIZE, *files, report, false);
  }
  return INDEX_FILE::READ;
}

// An index or backup that is there but cannot be read is not a lost one
// (it may be the one that matches, and from the data file alone an
// interrupted add's record cannot be told from an acknowledged one):
// nothing is done, and the report says which file and why.
int16_t refuse_unreadable(RECOVER_REPORT* report, const char* what, const char* extension, const std::string& why) {
  std::string found = what;
  found += " is there but ";
  found += why;
  found += ": nothing changed";
  report->found.push_back(found);
  report->unreadable = extension;
  report->unreadable_why = why;
  return DRAM_IO_ERROR;
}

// Writes the index bytes into the work file, synced, and renames it over
// the index (SWAP_IN_INDEX: refused while another process holds the index
// open, where the system refuses that). 0, DRAM_INDEX_IN_USE or DRAM_IO_ERROR,
// the work file removed on failure.
int16_t install_index(const INDEX_NAMES& names, const std::vector<BYTE>& idx) {
  dos::Handle work = dos::open(names.work, dos::OPEN_READWRITE | dos::OPEN_CREATE | dos::OPEN_TRUNC);
  if (work <= 0) return DRAM_IO_ERROR;
  constexpr size_t piece = 16384;
  bool written = true;
  for (size_t done = 0; written && done < idx.size(); done += piece) {
    int16_t n = static_cast<int16_t>(idx.size() - done < piece ? idx.size() - done : piece);
    written = WRITEFILE(work, idx.data() + done, n) == n;
  }
  written = written && sync_file(work);
  if (dos::close(work) != 0) written = false;
  int16_t swapped = written ? SWAP_IN_INDEX(names) : DRAM_IO_ERROR;
  if (swapped != 0) dos::remove(names.work);
  return swapped;
}

// A piece of a record at the end of the data file has no place in a new
// index: it stays where it is, its bytes kept in the side file too, and is
// named. False when the side file could not be written.
bool keep_unplaced_piece(struct DRAM* block, const PAIR_BYTES& files, RECOVER_REPORT* report) {
  KEPT_BYTES piece = piece_of(block, files, "recover",
                              "a piece of a record, left out of the new index; it stays at the end of the data file");
  if (piece.length == 0) return true;
  if (!keep_bytes(block, piece)) return false;
  report->found.push_back(format("record %u%s is cut short, %u of its %d bytes: it has no place in the new index "
                                 "and stays at the end of the data file; its bytes are kept in %s",
                                 piece.record, piece_key(block, piece).c_str(), piece.length, block->DAT_RECSIZE,
                                 side_file_shown(block).c_str()));
  return true;
}

// What the index and the backup are worth; the source of the new index.
int16_t recover_locked(struct DRAM* block, const INDEX_NAMES& names, PAIR_BYTES* files, RECOVER_REPORT* report) {
  CHECK_REPORT current;
  uint32_t old_n = 0;
  std::string why;
  INDEX_FILE index = check_index(block, names.index, files, &current, &why);
  if (index == INDEX_FILE::UNREADABLE) return refuse_unreadable(report, "the index", ".IDX", why);
  if (index == INDEX_FILE::ABSENT) {
    report->found.push_back("the index is missing");
  } else if (current.faults.empty() || current.damage() == 0) {
    report->found.push_back(current.faults.empty() ? "the index is whole"
                                                   : format("the index holds %zu leftovers of interrupted "
                                                            "operations and no damage: dram check --repair "
                                                            "mends them",
                                                            current.faults.size()));
    report->after = current;
    return 0;
  } else {
    report->found.push_back(format("the index is damaged: %zu faults", current.damage()));
    for (const CHECK_FAULT& f : current.faults) {
      if (f.kind == FAULT::SLOT_PAST_DATA) report->found.push_back("in the damaged index, " + f.text);
    }
    old_n = TABLE_SIZE(static_cast<int32_t>(files->idx_length));
  }
  // Of the backup only whether the checker finds nothing in it counts.
  INDEX_FILE backup = read_index(names.backup, files, &why);
  if (backup == INDEX_FILE::UNREADABLE) return refuse_unreadable(report, "the backup index", ".BAK", why);
  if (backup == INDEX_FILE::READ && pair_is_sound(block->DAT_KEYTYPE, block->DAT_RECSIZE, *files, false)) {
    report->found.push_back("the backup index matches the data file");
    report->done.push_back("the backup index copied into place");
  } else {
    report->found.push_back(backup == INDEX_FILE::READ ? "the backup index does not match the data file"
                                                       : "there is no backup index");
    Pair counted(block, files);
    uint32_t records = files->ctl.size() < static_cast<size_t>(block->DAT_RECSIZE) ? 0 : counted.records();
    uint32_t n = table_for(records, old_n);
    if (n == 0) {
      report->found.push_back(format("the data file holds %u records, more than an index can hold", records));
      return 1;
    }
    if (!keep_unplaced_piece(block, *files, report)) return DRAM_IO_ERROR;
    index_from_data(block, files, n);
    report->done.push_back(format("a new index of %u table slots built from the %u records of the data file", n,
                                  records));
  }
  if (int16_t installed = install_index(names, files->idx); installed != 0) return installed;
  check_files(block->DAT_KEYTYPE, block->DAT_RECSIZE, *files, &report->after, false);
  return 0;
}

}  // namespace

int16_t recover_index(struct DRAM* block, RECOVER_REPORT* report) {
  *report = RECOVER_REPORT{};
  INDEX_NAMES names;
  if (block->DRAM_STATUS != 0 || !keyed(block) || !BUILD_FILENAMES(block) || !FORM_INDEX_NAMES(block, &names)) {
    return 1;
  }
  if (block->DAT_RECSIZE < static_cast<int16_t>(block->DAT_KEYTYPE == KEY_USER ? sizeof(USER_RECORD)
                                                                               : sizeof(USER_MSG_RECORD)) ||
      block->DAT_RECSIZE > DAT_REC_SIZE) {
    return 1;
  }
  dos::Handle dat = dos::open(DAT_FILE, O_MODE(dos::OPEN_READWRITE));
  if (dat <= 0) return 1;
  const uint32_t recsize = static_cast<uint32_t>(block->DAT_RECSIZE);
  int16_t result = DRAM_BUSY;
  if (dos::lock(dat, 0, recsize) == 0) {
    PAIR_BYTES files;
    bool read = read_whole(dat, max_data_bytes(block->DAT_RECSIZE), &files.ctl, &files.ctl_length);
    result = read && files.ctl_length >= recsize ? recover_locked(block, names, &files, report) : 1;
    dos::unlock(dat, 0, recsize);
  }
  dos::close(dat);
  return result;
}

int16_t repair_database(struct DRAM* block, REPAIR_REPORT* report) {
  *report = REPAIR_REPORT{};
  if (!keyed(block) || DRAM_OPEN(block) != 0) return 1;
  HELD_LOCKS held;
  int16_t result = LOCK_OPERATION(block, true, &held);
  if (result == 0) {
    result = TAKE_TABLE_SIZE(block) ? repair_open_pair(block, report) : 1;
    UNLOCK_OPERATION(block, held);
  }
  DRAM_CLOSE(block);
  return result;
}

}  // namespace dram
