// The consistency checker: both files read whole under the data-file lock,
// then every rule of the format tested in memory.

#include "dram/check.h"

#include <functional>
#include <optional>
#include <vector>

#include "dos/dos.h"
#include "dram/crc.h"
#include "dram/internal.h"
#include "dram/open.h"

namespace dram {

namespace {

constexpr uint32_t SLOT = sizeof(IDX_RECORD);
// What 16-bit record numbers and table sizes can reach.
constexpr uint32_t MAX_RECORDS = 65535;
constexpr uint32_t MAX_INDEX_BYTES = SLOT * (65535 + 1);

// The hash code of an already upper-cased key (the checker hashes the name
// of every record of USER.CTL).
uint16_t key_hash(const std::string& key) { return KEY_CRC(key.data(), key.size()); }

struct Slot {
  BYTE del;
  BYTE re_used;
  uint16_t code;
  uint16_t ptr;
};

// How far a run goes: every fault named (NEVER stop), or only as far as
// the first fault (ANY_FAULT) or the first one that is damage (DAMAGE),
// with no text formatted and nothing listed: a verdict.
enum class STOP : uint8_t { NEVER, ANY_FAULT, DAMAGE };

// The checker: the pair's shape measured first, then one rule function per
// kind of fault, in the order the report lists them. The rules over files
// run once; the rules over slots run for each slot in table order, so that
// a slot's faults stand together; the rules over records follow. A rule
// reads the pair and what earlier rules found (which record a slot owns,
// which slots an add took over), and reports what breaks it.
class Checker {
 public:
  Checker(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, CHECK_REPORT* report, bool measure,
          STOP stop = STOP::NEVER, std::optional<FAULT> texted = std::nullopt)
      : keytype_(keytype),
        measure_(measure && stop == STOP::NEVER),
        stop_(stop),
        texted_(texted),
        recsize_(static_cast<uint32_t>(recsize)),
        files_(files),
        idx_(files.idx),
        ctl_(files.ctl),
        report_(report),
        stats_(report->stats) {}

  void run() {
    measure_files();
    rule_index_length();
    rule_table_size();
    rule_data_length();
    rule_placeholder();
    rule_header_slot();
    rule_record_count();
    if (n_ == 0) return;  // no table to look at
    walk_slots();
    rule_orphan_record();
    rule_unreachable();
    rule_duplicate();
    if (measure_) measure_rebuild();
  }

  // Whether a fault that ends a verdict was found.
  bool stopped() const { return stopped_; }

 private:
  // A fault, its text made by text() (only when faults are listed, and
  // of the texted kind alone when one is named).
  template <class Text>
  void fault(FAULT kind, Text text, CAUSE cause = CAUSE::DAMAGE) {
    if (stop_ == STOP::NEVER) {
      report_->faults.push_back({kind, !texted_ || *texted_ == kind ? text() : std::string(), cause});
    } else if (stop_ == STOP::ANY_FAULT || cause == CAUSE::DAMAGE) {
      stopped_ = true;
    }
  }

  Slot slot(uint32_t position) const {
    const BYTE* p = idx_.data() + SLOT * (position + 1);
    return {p[0], p[1], get16(p + 2), get16(p + 4)};
  }
  const BYTE* record(uint32_t number) const { return ctl_.data() + recsize_ * number; }
  bool record_deleted(uint32_t number) const { return record(number)[0] != 0; }
  bool in_data(uint16_t ptr) const { return ptr >= 1 && ptr <= records_; }
  bool keyed() const { return keytype_ == KEY_USER || keytype_ == KEY_USER_MSG; }
  bool has_table() const { return files_.idx_length >= 2 * SLOT; }
  bool has_placeholder() const { return files_.ctl_length >= recsize_; }

  // The record's key as a read compares it: the upper-cased name (key type
  // 0), or the caller number (key type 1).
  std::string name_of(uint32_t number) const {
    std::string name;
    const BYTE* p = record(number) + offsetof(USER_RECORD, USER_NAME);
    for (size_t i = 0; i < sizeof(USER_RECORD::USER_NAME) && p[i] != 0; ++i) {
      name += static_cast<char>(upper(p[i]));
    }
    return name;
  }
  uint32_t number_of(uint32_t number) const {
    return get32(record(number) + offsetof(USER_MSG_RECORD, USER_MSG_CALLER_NO));
  }
  bool same_key(uint32_t a, uint32_t b) const {
    if (keytype_ == KEY_USER) return same_name(a, b);
    return number_of(a) == number_of(b);
  }
  // name_of(a) == name_of(b), compared in place: the probe walks compare
  // the names of every record of a chain of one hash code.
  bool same_name(uint32_t a, uint32_t b) const {
    const BYTE* p = record(a) + offsetof(USER_RECORD, USER_NAME);
    const BYTE* q = record(b) + offsetof(USER_RECORD, USER_NAME);
    for (size_t i = 0; i < sizeof(USER_RECORD::USER_NAME); ++i) {
      if (upper(p[i]) != upper(q[i])) return false;
      if (p[i] == 0) return true;
    }
    return true;
  }
  static BYTE upper(BYTE c) { return c >= 'a' && c <= 'z' ? static_cast<BYTE>(c - 32) : c; }
  // The key for a fault's text (internal.h).
  std::string key_text(uint32_t number) const { return dram::key_text(keytype_, record(number), recsize_); }
  uint16_t stored_hash(uint32_t number) const {
    size_t at = keytype_ == KEY_USER ? offsetof(USER_RECORD, USER_HASH_CODE)
                                     : offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE);
    return get16(record(number) + at);
  }

  uint32_t home(uint16_t code) const { return code % n_; }
  uint32_t step(uint16_t code) const {
    uint32_t high = code >> 8u;
    uint32_t s = high < n_ ? high : high % n_;  // no division in a table of 256 slots or more
    return s == 0 ? 1 : s;
  }
  // The position step_by after q (both below n_), without a division: the
  // walks below take a step for every slot of every area of a host.
  uint32_t next(uint32_t q, uint32_t step_by) const {
    q += step_by;
    return q >= n_ ? q - n_ : q;
  }

  // ---- the shape of the pair ----

  void measure_files() {
    stats_.index_bytes = files_.idx_length;
    stats_.data_bytes = files_.ctl_length;
    if (has_table()) n_ = static_cast<uint32_t>(idx_.size() / SLOT - 1);
    find_slots_in_use();
    stats_.table_size = n_;
    if (has_placeholder()) records_ = static_cast<uint32_t>(ctl_.size() / recsize_ - 1);
    stats_.records = records_;
    if (idx_.size() >= SLOT) stats_.record_count = get16(idx_.data() + 2);
  }

  // The positions of the slots in use, found once: the rules over slots
  // pass over them several times, and most of a large table is empty.
  void find_slots_in_use() {
    for (uint32_t k = 0; k < n_; ++k) {
      const BYTE* p = idx_.data() + SLOT * (k + 1) + 4;
      if ((p[0] | p[1]) != 0) in_use_.push_back(k);
    }
  }

  // ---- rules over the files ----

  void rule_index_length() {
    if (!has_table()) {
      fault(FAULT::INDEX_LENGTH,
            [&] { return format("the index is %u bytes, shorter than a header and one slot", files_.idx_length); });
    } else if (files_.idx_length % SLOT != 0) {
      fault(FAULT::INDEX_LENGTH,
            [&] { return format("the index is %u bytes, not a whole number of 6-byte slots", files_.idx_length); });
    }
  }

  void rule_table_size() {
    if (!has_table()) return;
    bool listed = false;
    for (INTEGER prime : PRIME) listed = listed || n_ == prime;
    if (!listed) {
      fault(FAULT::TABLE_SIZE, [&] {
        return format("the index has %u table slots, not one of 503, 2017, 4127, 8123, 16127, 32117",
                      files_.idx_length / SLOT - 1);
      });
    }
  }

  void rule_data_length() {
    if (!has_placeholder()) {
      fault(FAULT::DATA_LENGTH, [&] {
        return format("the data file is %u bytes, shorter than the placeholder record", files_.ctl_length);
      });
      return;
    }
    if (files_.ctl_length % recsize_ != 0) fault_piece();
    if (files_.ctl_length / recsize_ - 1 > MAX_RECORDS) {
      fault(FAULT::DATA_LENGTH, [&] {
        return format("the data file holds %u records, more than record numbers reach (%u)",
                      files_.ctl_length / recsize_ - 1, MAX_RECORDS);
      });
    }
  }

  // The piece of a record at the end of the data file. The add writes a
  // record at the last whole boundary and syncs it before its slot and the
  // count, so a piece that no slot reaches and the count does not count is
  // what a write cut short left; one that a slot reaches or the count counts
  // was a whole record once: a file cut short, damage.
  void fault_piece() {
    auto text = [&] {
      return format("the data file is %u bytes, not a whole number of %u-byte records", files_.ctl_length, recsize_);
    };
    uint32_t piece = files_.ctl_length / recsize_, length = files_.ctl_length % recsize_;
    uint32_t reached_by = 0;
    for (uint32_t k = 1; reached_by == 0 && SLOT * (k + 1) <= idx_.size(); ++k) {
      if (get16(idx_.data() + SLOT * k + 4) == piece) reached_by = k;
    }
    bool counted = idx_.size() >= SLOT && get16(idx_.data() + 2) >= piece;
    if (reached_by == 0 && !counted) {
      fault(FAULT::DATA_LENGTH, text, CAUSE::ADD);
      return;
    }
    fault(FAULT::DATA_LENGTH, [&] {
      bool at_hand = recsize_ * piece + length <= ctl_.size();
      std::string key = at_hand ? dram::key_text(keytype_, ctl_.data() + recsize_ * piece, length) : "";
      if (!key.empty()) key = " (" + key + ")";
      return text() + format(": record %u%s, which %s, holds %u of its %u bytes", piece, key.c_str(),
                             reached_by != 0 ? format("slot %u reaches", reached_by).c_str() : "the count counts",
                             length, recsize_);
    });
  }

  void rule_placeholder() {
    if (!has_placeholder()) return;
    for (uint32_t i = 0; i < recsize_; ++i) {
      if (ctl_[i] != 0) {
        fault(FAULT::PLACEHOLDER,
              [&] { return format("record 0, the placeholder, is not all zero bytes (byte %u)", i); });
        return;
      }
    }
  }

  void rule_header_slot() {
    if (idx_.size() < SLOT) return;
    const BYTE* h = idx_.data();
    if (h[0] != 0 || h[1] != 0 || get16(h + 4) != 0) {
      fault(FAULT::HEADER_SLOT, [&] {
        return format("the header slot holds flags %u/%u and record %u, not zeros", h[0], h[1], get16(h + 4));
      });
    }
  }

  void rule_record_count() {
    if (idx_.size() < SLOT || stats_.record_count == records_) return;
    // The add appends the record before it raises the count.
    fault(
        FAULT::RECORD_COUNT,
        [&] { return format("the header counts %u records, the data file holds %u", stats_.record_count, records_); },
        stats_.record_count < records_ ? CAUSE::ADD : CAUSE::DAMAGE);
  }

  // ---- rules over each slot ----

  // Each slot in use, counted by its state and put to the slot rules; a
  // rule that returns false ends the slot's checks (the others would only
  // repeat its fault).
  void walk_slots() {
    owner_.assign(records_ + 1, 0);
    taken_over_.assign(n_, false);
    stats_.empty = n_ - static_cast<uint32_t>(in_use_.size());
    for (size_t u = 0; u < in_use_.size() && !stopped_; ++u) {
      uint32_t p = in_use_[u];
      Slot s = slot(p);
      if (s.re_used != 0) {
        ++stats_.re_used;
        rule_slot_flags(p, s);
        rule_slot_past_data(p, s);
      } else {
        ++(s.del != 0 ? stats_.deleted : stats_.live);
        if (!rule_slot_past_data(p, s) || !rule_taken_over(p, s)) continue;
        rule_shared_record(p, s);
        rule_slot_flags(p, s);
        rule_slot_hash_key(p, s);
        rule_slot_hash_stored(p, s);
      }
    }
  }

  bool rule_slot_past_data(uint32_t p, const Slot& s) {
    if (in_data(s.ptr)) return true;
    fault(FAULT::SLOT_PAST_DATA, [&] {
      return format("slot %u points to record %u, past the %u records of the data file", p + 1, s.ptr, records_);
    });
    return false;
  }

  // A slot marked deleted, not re-used, whose record's key hashes to another
  // code: an add took the deleted record over, wrote it, and was stopped
  // before it wrote the slot. (A slot marked live with a foreign record is
  // damage.) Key type 1 records do not hold the name: their stored hash
  // code stands for it. Such a slot is not its record's owner: the record is
  // an orphan of the same add.
  bool rule_taken_over(uint32_t p, const Slot& s) {
    if (s.del == 0 || !keyed()) return true;
    uint16_t code = keytype_ == KEY_USER ? key_hash(name_of(s.ptr)) : stored_hash(s.ptr);
    if (code == s.code) return true;
    taken_over_[p] = true;
    fault(
        FAULT::TAKEN_OVER,
        [&] {
          return format("slot %u, deleted with hash code 0x%04X, points to record %u, which now holds %s", p + 1,
                        s.code, s.ptr, key_text(s.ptr).c_str());
        },
        CAUSE::ADD);
    return false;
  }

  void rule_shared_record(uint32_t p, const Slot& s) {
    if (owner_[s.ptr] == 0) {
      owner_[s.ptr] = p + 1;
      return;
    }
    fault(FAULT::SHARED_RECORD,
          [&] { return format("slots %u and %u both point to record %u", owner_[s.ptr], p + 1, s.ptr); });
  }

  void rule_slot_flags(uint32_t p, const Slot& s) {
    if (s.re_used != 0) {
      if (s.del == 0) {
        fault(FAULT::SLOT_FLAGS, [&] { return format("slot %u is re-used but not marked deleted", p + 1); });
      }
      return;
    }
    if ((s.del != 0) == record_deleted(s.ptr)) return;
    // Delete writes the record first, undelete the slot, add (taking over a
    // deleted record of the key) the record.
    fault(
        FAULT::SLOT_FLAGS,
        [&] {
          return format("slot %u (record %u) has delete flag %u, the record %u", p + 1, s.ptr, s.del, record(s.ptr)[0]);
        },
        s.del == 0 ? CAUSE::DELETE_OR_UNDELETE : CAUSE::ADD);
  }

  void rule_slot_hash_key(uint32_t p, const Slot& s) {
    if (keytype_ != KEY_USER || key_hash(name_of(s.ptr)) == s.code) return;
    fault(FAULT::SLOT_HASH_KEY, [&] {
      return format("slot %u (record %u) has hash code 0x%04X, the name %s hashes to 0x%04X", p + 1, s.ptr, s.code,
                    key_text(s.ptr).c_str(), key_hash(name_of(s.ptr)));
    });
  }

  void rule_slot_hash_stored(uint32_t p, const Slot& s) {
    if (!keyed() || stored_hash(s.ptr) == s.code) return;
    fault(FAULT::SLOT_HASH_STORED, [&] {
      return format("slot %u (record %u) has hash code 0x%04X, the record stores 0x%04X", p + 1, s.ptr, s.code,
                    stored_hash(s.ptr));
    });
  }

  // ---- rules over the records ----

  void rule_orphan_record() {
    for (uint32_t r = 1; r <= records_ && !stopped_; ++r) {
      if (owner_[r] == 0) {
        fault(
            FAULT::ORPHAN_RECORD,
            [&] { return format("record %u (%s) is pointed to by no slot in use", r, key_text(r).c_str()); },
            CAUSE::ADD);
      }
    }
  }

  // Follows the probe sequence of each record's hash code as a read would,
  // up to the record's own slot, and measures the probe lengths on the way.
  void rule_unreachable() {
    if (!keyed()) return;
    stats_.probe_lengths.assign(2, 0);
    uint64_t total = 0, reached = 0;
    for (size_t u = 0; u < in_use_.size() && !stopped_; ++u) {
      uint32_t p = in_use_[u];
      Slot s = slot(p);
      if (s.re_used != 0 || !in_data(s.ptr) || taken_over_[p]) continue;
      uint32_t length = walk_to(p, s);
      if (length == 0) continue;
      if (length >= stats_.probe_lengths.size()) stats_.probe_lengths.resize(length + 1, 0);
      ++stats_.probe_lengths[length];
      total += length;
      ++reached;
      if (length > stats_.probe_max) stats_.probe_max = length;
    }
    stats_.probe_mean = reached == 0 ? 0 : static_cast<double>(total) / static_cast<double>(reached);
  }

  // The probe length of the slot at position p, or 0 (with the fault named)
  // when a read of its key stops short of it. A live twin found first is
  // left to rule_duplicate.
  uint32_t walk_to(uint32_t p, const Slot& s) {
    const uint32_t step_by = step(s.code);
    uint32_t q = home(s.code);
    for (uint32_t i = 1; i <= n_; ++i, q = next(q, step_by)) {
      if (q == p) return i;
      Slot t = slot(q);
      if (t.ptr == 0) {
        fault(FAULT::UNREACHABLE, [&] {
          return format("record %u (%s) in slot %u: its probe sequence stops at the empty slot %u", s.ptr,
                        key_text(s.ptr).c_str(), p + 1, q + 1);
        });
        return 0;
      }
      if (t.code != s.code || !in_data(t.ptr) || !same_key(t.ptr, s.ptr)) continue;
      if (t.ptr == s.ptr) return i;  // another slot of the same record: the read still finds it
      // A deleted record behind another of its key is harmless: the read,
      // delete and undelete take the first, and a live twin found first is
      // left to rule_duplicate.
      if (record_deleted(s.ptr) || !record_deleted(t.ptr)) return 0;
      fault(FAULT::UNREACHABLE, [&] {
        return format("record %u (%s) in slot %u: a read finds record %u in slot %u first", s.ptr,
                      key_text(s.ptr).c_str(), p + 1, t.ptr, q + 1);
      });
      return 0;
    }
    fault(FAULT::UNREACHABLE, [&] {
      return format("record %u (%s) in slot %u is not on the probe sequence of its hash code", s.ptr,
                    key_text(s.ptr).c_str(), p + 1);
    });
    return 0;
  }

  void rule_duplicate() {
    if (keytype_ == KEY_USER) find_duplicates([this](uint32_t record, const Slot&) { return name_of(record); });
    if (keytype_ == KEY_USER_MSG) {
      find_duplicates([this](uint32_t record, const Slot& s) { return uint64_t{s.code} << 32 | number_of(record); });
    }
  }

  // The live records reached by their own slot, in slot order, by key: each
  // one whose key an earlier one holds is named beside the first. (A flat
  // hash table of the first slot of each key, without an allocation per
  // key: the report runs this over every area of a host.)
  template <class KeyOf>
  void find_duplicates(KeyOf key_of) {
    using Key = decltype(key_of(0, Slot{}));
    size_t size = 16;
    while (size < 2 * size_t{records_}) size *= 2;  // each record is reached by one owner at most
    std::vector<Key> keys(size);
    std::vector<uint32_t> first(size, 0);  // the slot number of the first live record of keys[i]; 0 none
    for (size_t u = 0; u < in_use_.size() && !stopped_; ++u) {
      uint32_t p = in_use_[u];
      Slot s = slot(p);
      if (s.re_used != 0 || !in_data(s.ptr) || record_deleted(s.ptr) || taken_over_[p]) continue;
      if (owner_[s.ptr] != p + 1) continue;  // a second slot of one record is a shared record
      Key key = key_of(s.ptr, s);
      size_t at = (std::hash<Key>{}(key) * 0x9E3779B97F4A7C15u >> 20) & (size - 1);
      while (first[at] != 0 && keys[at] != key) at = (at + 1) & (size - 1);
      if (first[at] == 0) {
        first[at] = p + 1;
        keys[at] = std::move(key);
        continue;
      }
      fault(FAULT::DUPLICATE, [&] {
        return format("records %u (slot %u) and %u (slot %u) are both live with the key %s", slot(first[at] - 1).ptr,
                      first[at], s.ptr, p + 1, key_text(s.ptr).c_str());
      });
    }
  }

  // Places the slots that a rebuild keeps, in file order, into an empty
  // table of the same size, as the rebuild does, and measures the result.
  void measure_rebuild() {
    std::vector<bool> taken(n_, false);
    uint64_t total = 0, placed = 0;
    for (uint32_t p : in_use_) {
      Slot s = slot(p);
      if (s.re_used != 0) continue;
      const uint32_t step_by = step(s.code);
      uint32_t q = home(s.code);
      for (uint32_t i = 1; i <= n_; ++i, q = next(q, step_by)) {
        if (taken[q]) continue;
        taken[q] = true;
        total += i;
        ++placed;
        if (i > stats_.rebuilt_probe_max) stats_.rebuilt_probe_max = i;
        break;
      }
    }
    stats_.rebuilt_probe_mean = placed == 0 ? 0 : static_cast<double>(total) / static_cast<double>(placed);
  }

  const int16_t keytype_;
  const bool measure_;  // the rebuild's probe lengths too
  const STOP stop_;
  const std::optional<FAULT> texted_;  // the one kind whose texts are made; all when unset
  bool stopped_ = false;
  const uint32_t recsize_;
  const PAIR_BYTES& files_;
  const std::vector<BYTE>& idx_;  // at most MAX_INDEX_BYTES of the index
  const std::vector<BYTE>& ctl_;  // at most MAX_RECORDS + 1 records of the data file
  CHECK_REPORT* report_;
  CHECK_STATS& stats_;
  uint32_t n_ = 0;        // table size; 0 when the index has no table
  uint32_t records_ = 0;  // data records
  std::vector<uint32_t> in_use_;  // table positions whose HASH_PTR is not 0, in order
  std::vector<uint32_t> owner_;  // record -> number of the first slot in use that points to it
  std::vector<bool> taken_over_;  // by table position
};

// The record size fits the engine's buffer and holds the key type's record.
bool record_size_usable(const struct DRAM* block) {
  int16_t size = block->DAT_RECSIZE;
  if (size < 1 || size > 256) return false;
  if (block->DAT_KEYTYPE == KEY_USER) return size >= static_cast<int16_t>(sizeof(USER_RECORD));
  if (block->DAT_KEYTYPE == KEY_USER_MSG) return size >= static_cast<int16_t>(sizeof(USER_MSG_RECORD));
  return true;
}

}  // namespace

const char* FAULT_NAME(FAULT kind) {
  switch (kind) {
    case FAULT::INDEX_LENGTH: return "index-length";
    case FAULT::TABLE_SIZE: return "table-size";
    case FAULT::DATA_LENGTH: return "data-length";
    case FAULT::PLACEHOLDER: return "placeholder";
    case FAULT::HEADER_SLOT: return "header-slot";
    case FAULT::RECORD_COUNT: return "record-count";
    case FAULT::SLOT_PAST_DATA: return "slot-past-data";
    case FAULT::SHARED_RECORD: return "shared-record";
    case FAULT::ORPHAN_RECORD: return "orphan-record";
    case FAULT::SLOT_FLAGS: return "slot-flags";
    case FAULT::SLOT_HASH_KEY: return "slot-hash-key";
    case FAULT::SLOT_HASH_STORED: return "slot-hash-stored";
    case FAULT::UNREACHABLE: return "unreachable";
    case FAULT::DUPLICATE: return "duplicate";
    case FAULT::TAKEN_OVER: return "taken-over";
  }
  return "unknown";
}

const char* CAUSE_TEXT(CAUSE cause) {
  switch (cause) {
    case CAUSE::DAMAGE: return "damage";
    case CAUSE::ADD: return "an interrupted add";
    case CAUSE::DELETE_OR_UNDELETE: return "an interrupted delete or undelete";
  }
  return "damage";
}

size_t CHECK_REPORT::damage() const { return faults.size() - leftovers(); }

size_t CHECK_REPORT::leftovers() const {
  size_t n = 0;
  for (const CHECK_FAULT& f : faults) n += f.leftover() ? 1 : 0;
  return n;
}

bool read_whole(int16_t handle, uint32_t max, std::vector<BYTE>* bytes, uint32_t* length) {
  int32_t n = dos::file_length(handle);
  if (n < 0 || SEEKFILE(handle, 0, 0) != 0) return false;
  *length = static_cast<uint32_t>(n);
  bytes->assign(*length < max ? *length : max, 0);
  constexpr size_t chunk = 16384;
  for (size_t done = 0; done < bytes->size();) {
    int16_t piece = static_cast<int16_t>(bytes->size() - done < chunk ? bytes->size() - done : chunk);
    if (READFILE(handle, bytes->data() + done, piece) != piece) return false;
    done += static_cast<size_t>(piece);
  }
  return true;
}

uint32_t max_index_bytes() { return MAX_INDEX_BYTES; }
uint32_t max_data_bytes(int16_t recsize) { return static_cast<uint32_t>(recsize) * (MAX_RECORDS + 1); }

void check_files(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, CHECK_REPORT* report, bool measure) {
  *report = CHECK_REPORT{};
  Checker(keytype, recsize, files, report, measure).run();
}

void list_faults(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, CHECK_REPORT* report, FAULT texted) {
  *report = CHECK_REPORT{};
  Checker(keytype, recsize, files, report, false, STOP::NEVER, texted).run();
}

bool pair_is_sound(int16_t keytype, int16_t recsize, const PAIR_BYTES& files, bool leftovers_allowed) {
  CHECK_REPORT report;
  Checker checker(keytype, recsize, files, &report, false, leftovers_allowed ? STOP::DAMAGE : STOP::ANY_FAULT);
  checker.run();
  return !checker.stopped();
}

int16_t read_named_pair(struct DRAM* block, PAIR_BYTES* files) {
  *files = PAIR_BYTES{};
  if (block->DRAM_STATUS != 0 || !record_size_usable(block) || !BUILD_FILENAMES(block)) return 1;
  unsigned mode = O_MODE(dos::OPEN_READ);
  block->IDX_HANDLE = dos::open(IDX_FILE, mode);
  block->DAT_HANDLE = dos::open(DAT_FILE, mode);
  int16_t result = 1;
  if (block->IDX_HANDLE > 0 && block->DAT_HANDLE > 0) {
    if (LOCK_DAT(block, 0, static_cast<LONGINTEGER>(block->DAT_RECSIZE)) != 0) {
      result = DRAM_BUSY;
    } else {
      bool whole = read_whole(block->IDX_HANDLE, MAX_INDEX_BYTES, &files->idx, &files->idx_length) &&
                   read_whole(block->DAT_HANDLE, max_data_bytes(block->DAT_RECSIZE), &files->ctl, &files->ctl_length);
      UNLOCK_DAT(block);
      if (whole) result = 0;
    }
  }
  if (block->IDX_HANDLE > 0) dos::close(block->IDX_HANDLE);
  if (block->DAT_HANDLE > 0) dos::close(block->DAT_HANDLE);
  block->IDX_HANDLE = -1;
  block->DAT_HANDLE = -1;
  return result;
}

int16_t DRAM_CHECK(struct DRAM* block, CHECK_REPORT* report) {
  *report = CHECK_REPORT{};
  PAIR_BYTES files;
  int16_t result = read_named_pair(block, &files);
  if (result == 0) check_files(block->DAT_KEYTYPE, block->DAT_RECSIZE, files, report);
  return result;
}

}  // namespace dram
