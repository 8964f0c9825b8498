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

}  // namespace dram
