// Record I/O in 512-byte pieces with the 500 ms retry rhythm, and the bulk
// transfers in one piece with the same rhythm. Data moves straight between
// the file and the caller's buffer; the pieces and the rhythm are what other
// processes and the tests see.

#include "dram/fileio.h"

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

int16_t FETCH_DAT_REC(struct DRAM* block) {
  if (block->DAT_RECSIZE < 1 || block->DAT_RECSIZE > DAT_REC_SIZE) return -1;
  block->DATFPOS = static_cast<LONGINTEGER>(block->DAT_RECSIZE) * block->IDX_REC->HASH_PTR;
  if (SEEKFILE(block->DAT_HANDLE, block->DATFPOS, 0) != 0) return -1;
  return READFILE(block->DAT_HANDLE, DAT_REC, block->DAT_RECSIZE);
}

bool READ_SLOT_AT(struct DRAM* block, LONGINTEGER position) {
  block->IDXFPOS = position;
  return SEEKFILE(block->IDX_HANDLE, position, 0) == 0 &&
         READFILE(block->IDX_HANDLE, block->IDX_REC, sizeof(IDX_RECORD)) == sizeof(IDX_RECORD);
}

bool WRITE_SLOT_AT(struct DRAM* block, LONGINTEGER position) {
  block->IDXFPOS = position;
  return SEEKFILE(block->IDX_HANDLE, position, 0) == 0 &&
         WRITEFILE(block->IDX_HANDLE, block->IDX_REC, sizeof(IDX_RECORD)) == sizeof(IDX_RECORD);
}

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
