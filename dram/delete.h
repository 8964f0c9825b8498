// The record test shared by delete and undelete.
#pragma once

#include "dram/dram.h"

namespace dram {

// Copies the first 176 bytes of DAT_REC (the record just fetched) into
// record and tells whether its USER_NAME, upper-cased, is STRING_KEY (which
// the caller has upper-cased).
bool MOV_TEST(struct DRAM* block, USER_RECORD* record);

}  // namespace dram
