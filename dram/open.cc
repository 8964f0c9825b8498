// Naming, creating, opening and closing a database's pair of files, the work
// files of an index rebuild, and the console report of a failed file call.

#include "dram/open.h"

#include <cstdio>

#include "dos/dos.h"
#include "dram/fileio.h"
#include "dram/lock.h"
#include "dram/ops.h"
#include "dram/probe.h"
#include "futil/futil.h"

namespace dram {

char DAT_FILE[80];
char IDX_FILE[80];
const char DRAM_TAG[] = "DRAM";

namespace {

// The length of a text within its field of size bytes, or -1 when the field
// holds no terminator.
int16_t field_length(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == '\0') return static_cast<int16_t>(i);
  }
  return -1;
}

// The record size fits the engine's record buffer, and the record type of
// the key type, whose fields the read compares, lies wholly inside it.
bool record_size_usable(const struct DRAM* block) {
  if (block->DAT_RECSIZE < 1 || block->DAT_RECSIZE > DAT_REC_SIZE) return false;
  if (block->DAT_KEYTYPE == KEY_USER) return block->DAT_RECSIZE >= static_cast<int16_t>(sizeof(USER_RECORD));
  if (block->DAT_KEYTYPE == KEY_USER_MSG) {
    return block->DAT_RECSIZE >= static_cast<int16_t>(sizeof(USER_MSG_RECORD));
  }
  return true;
}

// Closes whichever handle of the pair is open, so that a failed open or
// create leaks none; remove_files also deletes the files, for a create that
// made them itself.
void drop_pair(struct DRAM* block, bool remove_files) {
  if (block->DAT_HANDLE > 0) {
    dos::close(block->DAT_HANDLE);
    if (remove_files) dos::remove(DAT_FILE);
  }
  if (block->IDX_HANDLE > 0) {
    dos::close(block->IDX_HANDLE);
    if (remove_files) dos::remove(IDX_FILE);
  }
  block->DAT_HANDLE = -1;
  block->IDX_HANDLE = -1;
}

// A new index of PRIME[0] empty slots behind its header, and the placeholder
// record. False at the first transfer that fell short.
bool write_new_pair(struct DRAM* block) {
  futil::FARMEMSET(block->IDX_REC, 0, sizeof(IDX_RECORD));
  for (int slot = 0; slot <= PRIME[0]; ++slot) {
    if (WRITEFILE(block->IDX_HANDLE, block->IDX_REC, sizeof(IDX_RECORD)) != sizeof(IDX_RECORD)) return false;
  }
  futil::FARMEMSET(DAT_REC, 0, block->DAT_RECSIZE);
  return WRITEFILE(block->DAT_HANDLE, DAT_REC, block->DAT_RECSIZE) == block->DAT_RECSIZE;
}

}  // namespace

bool BUILD_FILENAMES(struct DRAM* block) {
  int16_t path = field_length(block->DRAM_PATH, sizeof block->DRAM_PATH);
  int16_t name = field_length(block->DRAM_FNAME, sizeof block->DRAM_FNAME);
  if (path < 0 || name < 0) return false;
  const char* separator = path > 0 && block->DRAM_PATH[path - 1] != '\\' ? "\\" : "";
  if (path + futil::FARSTRLEN(separator) + name + 4 > static_cast<int>(sizeof DAT_FILE) - 1) return false;
  futil::FARSTRCPY(DAT_FILE, block->DRAM_PATH);
  futil::FARSTRCAT(DAT_FILE, separator);
  futil::FARSTRCAT(DAT_FILE, block->DRAM_FNAME);
  futil::FARSTRCPY(IDX_FILE, DAT_FILE);
  futil::FARSTRCPY(block->open_base, DAT_FILE);
  futil::FARSTRCAT(DAT_FILE, ".CTL");
  futil::FARSTRCAT(IDX_FILE, ".IDX");
  return true;
}

unsigned O_MODE(unsigned mode) {
  return (dos::version() >> 8) > 2 ? mode | dos::OPEN_DENYNONE : mode;
}

int16_t OPEN_FILES(struct DRAM* block) {
  unsigned mode = O_MODE(dos::OPEN_READWRITE);
  block->IDX_HANDLE = dos::open(IDX_FILE, mode);
  block->DAT_HANDLE = dos::open(DAT_FILE, mode);
  if (block->IDX_HANDLE <= 0 || block->DAT_HANDLE <= 0 ||
      TABLE_SIZE(dos::file_length(block->IDX_HANDLE)) == 0) {
    drop_pair(block, false);
    return 1;
  }
  block->DRAM_STATUS = 1;
  fresh_open = FreshOpen{block, block->IDX_HANDLE};
  return 0;
}

int16_t DRAM_CREATE(struct DRAM* block) {
  if (block->DRAM_STATUS != 0) return 2;
  if (!record_size_usable(block) || !BUILD_FILENAMES(block)) return 2;
  const unsigned create_new = dos::OPEN_READWRITE | dos::OPEN_CREATE | dos::OPEN_EXCL;
  block->DAT_HANDLE = dos::open(DAT_FILE, create_new);
  block->IDX_HANDLE = dos::open(IDX_FILE, create_new);
  // Synced with their directory entries: a created pair is whole on the
  // disk before anyone is told of it.
  if (block->DAT_HANDLE <= 0 || block->IDX_HANDLE <= 0 || !write_new_pair(block) ||
      !sync_file(block->IDX_HANDLE) || !sync_file(block->DAT_HANDLE) || dos::sync_dir(DAT_FILE) != 0) {
    drop_pair(block, true);  // both were made by this call (or not at all)
    return 2;
  }
  CLOSEFILE(block->IDX_HANDLE, IDX_FILE);
  CLOSEFILE(block->DAT_HANDLE, DAT_FILE);
  return OPEN_FILES(block);
}

int16_t DRAM_OPEN(struct DRAM* block) {
  if (block->DRAM_STATUS != 0) return 3;
  if (!record_size_usable(block) || !BUILD_FILENAMES(block)) return 1;
  return OPEN_FILES(block);
}

int16_t DRAM_CLOSE(struct DRAM* block) {
  if (block->DRAM_STATUS == 0) return 4;
  UNLOCK_IDX(block);
  UNLOCK_DAT(block);
  dos::close(block->DAT_HANDLE);
  dos::close(block->IDX_HANDLE);
  block->DRAM_STATUS = 0;
  return 0;
}

int16_t CREATEFILE(const char* name) {
  constexpr int tries = 32;
  for (int failures = 1;; ++failures) {
    dos::Handle h = dos::open(name, dos::OPEN_READWRITE | dos::OPEN_CREATE | dos::OPEN_TRUNC);
    if (h > 0) return h;
    int err = dos::last_error();
    if (err == dos::ERR_NOENT || err == dos::ERR_MFILE || failures == tries) {
      PRT_ERROR(DRAM_TAG, "Unable to create: %s", name);
      return -1;
    }
    dos::sleep_s(1);
  }
}

int16_t CLOSEFILE(int16_t handle, const char* name) {
  int r = dos::close(handle);
  if (r != 0) PRT_ERROR(DRAM_TAG, "Unable to close: %s", name);
  return static_cast<int16_t>(r);
}

void PRT_ERROR(const char* tag, const char* message, const char* argument) {
  const char* error = dos::error_text(dos::last_error());
  char format[512];
  std::snprintf(format, sizeof format, "\n\n%s%s%s\n\n", tag, ": %s\n", message);
  dos::console_print(format, error, argument);
  dos::delay_ms(2000);
}

}  // namespace dram
