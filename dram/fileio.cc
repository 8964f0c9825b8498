// Record I/O in 512-byte pieces with the 500 ms retry rhythm, and the bulk
// transfers in one piece with the same rhythm. Data moves straight between
// the file and the caller's buffer; the pieces and the rhythm are what other
// processes and the tests see.

#include "dram/fileio.h"

#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dos/dos.h"

namespace dram {

BYTE DAT_REC[DAT_REC_SIZE];

namespace {

// The loop shared by READFILE and WRITEFILE and the block transfers; move
// makes one raw transfer of a piece of at most piece_limit bytes. Refusals
// are counted over the whole call, not per piece: the 21st ends it, after 20
// pauses.
template <typename Byte, typename Move>
int32_t transfer(Move move, Byte* buffer, int32_t count, int32_t piece_limit) {
  int32_t done = 0;
  int failures = 0;
  while (done < count) {
    int32_t piece = count - done < piece_limit ? count - done : piece_limit;
    int32_t r = move(buffer + done, static_cast<uint32_t>(piece));
    if (r > 0) {
      done += r;
    } else if (r == 0) {
      break;  // end of file, or nothing written
    } else {
      if (++failures > RETRY_LIMIT) return r;
      dos::delay_ms(RETRY_PAUSE_MS);
    }
  }
  return done;
}

// The slots held for one index handle: each held write in order, and
// where the latest one of each position is.
struct HELD {
  std::vector<std::pair<LONGINTEGER, IDX_RECORD>> writes;
  std::unordered_map<LONGINTEGER, size_t> latest;
};
std::map<int16_t, HELD> held;

const IDX_RECORD* held_slot(int16_t handle, LONGINTEGER position) {
  auto h = held.find(handle);
  if (h == held.end()) return nullptr;
  auto at = h->second.latest.find(position);
  return at == h->second.latest.end() ? nullptr : &h->second.writes[at->second].second;
}

}  // namespace

int16_t READFILE(int16_t handle, void* buffer, int16_t count) {
  auto read = [handle](BYTE* p, uint32_t n) { return dos::read(handle, p, n); };
  return static_cast<int16_t>(transfer(read, static_cast<BYTE*>(buffer), count, TRANSFER_PIECE));
}

int16_t WRITEFILE(int16_t handle, const void* buffer, int16_t count) {
  auto write = [handle](const BYTE* p, uint32_t n) { return dos::write(handle, p, n); };
  return static_cast<int16_t>(transfer(write, static_cast<const BYTE*>(buffer), count, TRANSFER_PIECE));
}

int16_t SEEKFILE(int16_t handle, LONGINTEGER position, int16_t origin) {
  return dos::seek(handle, static_cast<int32_t>(position), origin) < 0 ? -1 : 0;
}

// The locks of every party are the tokens: a data file's placeholder
// record and an index's header slot. They hold no live record or slot, so
// a reader that takes no lock, reading a record or a slot beyond them, reads
// nothing a lock covers, and under DOS too no lock refuses it; the system
// is not asked. Reads of the tokens' bytes, and every read of a locking
// block, ask as before.
namespace {
int16_t read_outside_tokens(const struct DRAM* block, int16_t handle, LONGINTEGER position, void* buffer,
                            int16_t count, LONGINTEGER token_length) {
  if (block->RECORD_LOCKING != 0 || position < token_length) return READFILE(handle, buffer, count);
  auto read = [handle](BYTE* p, uint32_t n) { return dos::read_unlocked_range(handle, p, n); };
  return static_cast<int16_t>(transfer(read, static_cast<BYTE*>(buffer), count, TRANSFER_PIECE));
}
}  // namespace

int16_t FETCH_DAT_REC(struct DRAM* block) {
  if (block->DAT_RECSIZE < 1 || block->DAT_RECSIZE > DAT_REC_SIZE) return -1;
  block->DATFPOS = static_cast<LONGINTEGER>(block->DAT_RECSIZE) * block->IDX_REC->HASH_PTR;
  if (SEEKFILE(block->DAT_HANDLE, block->DATFPOS, 0) != 0) return -1;
  return read_outside_tokens(block, block->DAT_HANDLE, block->DATFPOS, DAT_REC, block->DAT_RECSIZE,
                             block->DAT_RECSIZE);
}

bool READ_SLOT_AT(struct DRAM* block, LONGINTEGER position) {
  block->IDXFPOS = position;
  if (const IDX_RECORD* slot = held_slot(block->IDX_HANDLE, position)) {
    *block->IDX_REC = *slot;
    return true;
  }
  return SEEKFILE(block->IDX_HANDLE, position, 0) == 0 &&
         read_outside_tokens(block, block->IDX_HANDLE, position, block->IDX_REC, sizeof(IDX_RECORD),
                             sizeof(IDX_RECORD)) == sizeof(IDX_RECORD);
}

bool WRITE_SLOT_AT(struct DRAM* block, LONGINTEGER position) {
  block->IDXFPOS = position;
  if (IDX_RECORD* slot = const_cast<IDX_RECORD*>(held_slot(block->IDX_HANDLE, position))) *slot = *block->IDX_REC;
  return SEEKFILE(block->IDX_HANDLE, position, 0) == 0 &&
         WRITEFILE(block->IDX_HANDLE, block->IDX_REC, sizeof(IDX_RECORD)) == sizeof(IDX_RECORD);
}

void HOLD_SLOT_AT(struct DRAM* block, LONGINTEGER position) {
  block->IDXFPOS = position;
  HELD& h = held[block->IDX_HANDLE];
  h.latest[position] = h.writes.size();
  h.writes.emplace_back(position, *block->IDX_REC);
}

void PATCH_HELD_SLOTS(int16_t handle, LONGINTEGER position, void* buffer, int32_t count) {
  auto h = held.find(handle);
  if (h == held.end()) return;
  for (const auto& [at, index] : h->second.latest) {
    if (at >= position && at + static_cast<LONGINTEGER>(sizeof(IDX_RECORD)) <= position + count) {
      std::memcpy(static_cast<BYTE*>(buffer) + (at - position), &h->second.writes[index].second, sizeof(IDX_RECORD));
    }
  }
}

bool HOLDS_SLOTS(int16_t handle) { return held.count(handle) != 0; }

bool WRITE_HELD_SLOTS(struct DRAM* block) {
  auto h = held.find(block->IDX_HANDLE);
  if (h == held.end()) return true;
  HELD writes = std::move(h->second);
  held.erase(h);
  const IDX_RECORD kept_rec = *block->IDX_REC;
  const LONGINTEGER kept_pos = block->IDXFPOS;
  bool written = true;
  for (size_t i = 0; i < writes.writes.size(); ++i) {
    const auto& [position, slot] = writes.writes[i];
    if (writes.latest[position] != i) continue;  // written over later
    *block->IDX_REC = slot;
    if (!WRITE_SLOT_AT(block, position)) {
      written = false;
      break;
    }
  }
  *block->IDX_REC = kept_rec;
  block->IDXFPOS = kept_pos;
  return written;
}

void FORGET_HELD_SLOTS(int16_t handle) { held.erase(handle); }

int32_t READ_BLOCK(int16_t handle, LONGINTEGER position, void* buffer, int32_t count) {
  if (SEEKFILE(handle, position, 0) != 0) return -1;
  auto read = [handle](BYTE* p, uint32_t n) { return dos::read(handle, p, n); };
  return transfer(read, static_cast<BYTE*>(buffer), count, count);
}

int32_t WRITE_BLOCK(int16_t handle, LONGINTEGER position, const void* buffer, int32_t count) {
  if (SEEKFILE(handle, position, 0) != 0) return -1;
  auto write = [handle](const BYTE* p, uint32_t n) { return dos::write(handle, p, n); };
  return transfer(write, static_cast<const BYTE*>(buffer), count, count);
}

bool sync_file(int16_t handle) { return dos::sync(handle) == 0; }

}  // namespace dram
