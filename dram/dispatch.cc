// The dispatcher, and the life of a control block.

#include <new>

#include "dram/dram.h"
#include "dram/fileio.h"
#include "dram/ops.h"

namespace dram {

namespace {

// Adds and reads work with a batch's slots held in memory; any other
// operation (a close too) first makes the batch durable, so that it finds
// them in the file. A close goes on when that fails.
int16_t settle_batch(int16_t code, struct DRAM* block) {
  switch (static_cast<uint16_t>(code)) {
    case DRAM_CODE_ADD:
    case DRAM_CODE_ADD_NO_SCAN:
    case DRAM_CODE_READ:
    case DRAM_CODE_READ_HASH: return 0;
    default: break;
  }
  if (!HOLDS_SLOTS(block->IDX_HANDLE)) return 0;
  int16_t synced = sync_batch(block);
  return code == DRAM_CODE_CLOSE ? 0 : synced;
}

}  // namespace

int16_t DRAM(int16_t code, struct DRAM* block) {
  if (int16_t synced = settle_batch(code, block); synced != 0) return synced;
  switch (static_cast<uint16_t>(code)) {
    case DRAM_CODE_CREATE: return DRAM_CREATE(block);
    case DRAM_CODE_OPEN: return DRAM_OPEN(block);
    case DRAM_CODE_CLOSE: return DRAM_CLOSE(block);
    case DRAM_CODE_ADD: return DRAM_ADD(block, 0);
    case DRAM_CODE_READ: return DRAM_READ(block, 0);
    case DRAM_CODE_REORG: return RE_ORG(block);
    case DRAM_CODE_ADD_NO_SCAN: return DRAM_ADD(block, 1);
    case DRAM_CODE_READ_HASH: return DRAM_READ(block, 1);
    case DRAM_CODE_DELETE: return DRAM_DELETE(block);
    case DRAM_CODE_UNDELETE: return DRAM_UNDELETE(block);
    default: return 1;
  }
}

struct DRAM* ALLOCATE_FCB() {
  struct DRAM* block = new (std::nothrow) (struct DRAM)();
  if (block == nullptr) return nullptr;
  block->USER_REC = new (std::nothrow) USER_RECORD{};
  block->USER_MSG_REC = new (std::nothrow) USER_MSG_RECORD{};
  block->IDX_REC = new (std::nothrow) IDX_RECORD{};
  if (block->USER_REC == nullptr || block->USER_MSG_REC == nullptr || block->IDX_REC == nullptr) {
    RELEASE_FCB(block);
    return nullptr;
  }
  return block;
}

void RELEASE_FCB(struct DRAM* block) {
  if (block == nullptr) return;
  delete block->IDX_REC;
  delete block->USER_MSG_REC;
  delete block->USER_REC;
  delete block;
}

}  // namespace dram
