// The operations behind the dispatcher, one per code (see the table in
// dram.h). Each takes an allocated block and returns its status.
#pragma once

#include "dram/dram.h"

namespace dram {

int16_t DRAM_CREATE(struct DRAM* block);  // code 0, open.cc
int16_t DRAM_OPEN(struct DRAM* block);    // code 1, open.cc
int16_t DRAM_CLOSE(struct DRAM* block);   // code 2, open.cc
// Codes 4 (mode 0: the hash of STRING_KEY) and 9 (mode 1: HASH_KEY), read.cc.
int16_t DRAM_READ(struct DRAM* block, int16_t mode);
// Codes 3 (mode 0: may take over a deleted record found by SRCH_DEL) and 7
// (mode 1: appends instead), add.cc.
int16_t DRAM_ADD(struct DRAM* block, int16_t mode);
int16_t RE_ORG(struct DRAM* block);         // code 5, reorg.cc
int16_t DRAM_DELETE(struct DRAM* block);    // code 10, delete.cc
int16_t DRAM_UNDELETE(struct DRAM* block);  // code 11, delete.cc

}  // namespace dram
