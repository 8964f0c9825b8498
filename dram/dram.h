// DRAM, the record database engine: what every client uses.
//
// A database is a pair of files in DRAM_PATH: DRAM_FNAME.CTL, fixed-length
// records (record 0 is an all-zero placeholder, data records count from 1),
// and DRAM_FNAME.IDX, an open-addressing hash index of 6-byte slots (slot 0 is
// the header holding the record count, slots 1..N the table, N one of PRIME).
// Several processes may use one database at once; nothing is cached between
// operations. One engine operation runs at a time in a process: the engine
// keeps its working state (file names, record buffer, hashing registers) in
// engine-wide variables.
//
// A client allocates a block (ALLOCATE_FCB), sets RECORD_LOCKING, DAT_RECSIZE,
// DAT_KEYPOS, DAT_KEYTYPE, DRAM_PATH and DRAM_FNAME, opens (code 1) or creates
// (code 0), sets the key fields and calls operations, closes (code 2) and
// releases the block (RELEASE_FCB).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dram {

static_assert(std::endian::native == std::endian::little,
              "the record layouts below are the files' little-endian bytes");

// The interface's integer names.
using LONGINTEGER = uint32_t;
using INTEGER = uint16_t;
using BYTE = uint8_t;

// ---- On-disk layouts ----

// An index slot. In slot 0 (the header) HASH_CODE is the record count: the
// records ever appended at the end of the data file.
struct __attribute__((packed)) IDX_RECORD {
  BYTE HASH_DEL_FLG;     // copy of the record's delete flag: 0 live, 1 deleted
  BYTE HASH_RE_USED;     // 1 once the record was handed to another key's slot
  INTEGER HASH_CODE;     // hash code of the record's key
  INTEGER HASH_PTR;      // record number in the data file; 0: an empty slot
};
static_assert(sizeof(IDX_RECORD) == 6);
static_assert(offsetof(IDX_RECORD, HASH_CODE) == 2 && offsetof(IDX_RECORD, HASH_PTR) == 4);

// A caller record of USER.CTL (key type 0, keyed by USER_NAME). Fields not
// described are the host's, carried unchanged.
struct __attribute__((packed)) USER_RECORD {
  BYTE USER_DELETED;     // 0 live, 1 deleted
  char USER_NAME[31];    // the key, compared without regard to ASCII case
  char USER_FIRST_DATE[9];
  char USER_FIRST_TIME[6];
  char USER_LAST_DATE[9];
  char USER_LAST_TIME[6];
  INTEGER USER_CREDIT;
  INTEGER USER_CHARGES;
  INTEGER USER_TIMES_ON;
  BYTE USER_BANNED;      // non-zero: delete refuses the record
  BYTE USER_EXPERT;
  BYTE USER_MORE;
  char USER_HOME[31];
  char USER_PHONE[11];
  char USER_PASSWORD[21];
  char USER_PRIVEL;      // the caller's access level, one character
  INTEGER USER_CALLS;
  INTEGER USER_ACCUM_TIME;
  char USER_PROTOCOL;
  INTEGER USER_SCREEN_LGTH;
  INTEGER USER_UPLOAD_K;
  INTEGER USER_UPLOAD_FILES;
  INTEGER USER_DNLOAD_K;
  INTEGER USER_DNLOAD_FILES;
  LONGINTEGER USER_CALLER_NO;
  INTEGER USER_HASH_CODE;  // hash code of USER_NAME, written by add
  BYTE USER_FILLER[20];
};
static_assert(sizeof(USER_RECORD) == 176);
static_assert(offsetof(USER_RECORD, USER_NAME) == 1);
static_assert(offsetof(USER_RECORD, USER_FIRST_DATE) == 32);
static_assert(offsetof(USER_RECORD, USER_FIRST_TIME) == 41);
static_assert(offsetof(USER_RECORD, USER_LAST_DATE) == 47);
static_assert(offsetof(USER_RECORD, USER_LAST_TIME) == 56);
static_assert(offsetof(USER_RECORD, USER_CREDIT) == 62);
static_assert(offsetof(USER_RECORD, USER_CHARGES) == 64);
static_assert(offsetof(USER_RECORD, USER_TIMES_ON) == 66);
static_assert(offsetof(USER_RECORD, USER_BANNED) == 68);
static_assert(offsetof(USER_RECORD, USER_EXPERT) == 69);
static_assert(offsetof(USER_RECORD, USER_MORE) == 70);
static_assert(offsetof(USER_RECORD, USER_HOME) == 71);
static_assert(offsetof(USER_RECORD, USER_PHONE) == 102);
static_assert(offsetof(USER_RECORD, USER_PASSWORD) == 113);
static_assert(offsetof(USER_RECORD, USER_PRIVEL) == 134);
static_assert(offsetof(USER_RECORD, USER_CALLS) == 135);
static_assert(offsetof(USER_RECORD, USER_ACCUM_TIME) == 137);
static_assert(offsetof(USER_RECORD, USER_PROTOCOL) == 139);
static_assert(offsetof(USER_RECORD, USER_SCREEN_LGTH) == 140);
static_assert(offsetof(USER_RECORD, USER_UPLOAD_K) == 142);
static_assert(offsetof(USER_RECORD, USER_UPLOAD_FILES) == 144);
static_assert(offsetof(USER_RECORD, USER_DNLOAD_K) == 146);
static_assert(offsetof(USER_RECORD, USER_DNLOAD_FILES) == 148);
static_assert(offsetof(USER_RECORD, USER_CALLER_NO) == 150);
static_assert(offsetof(USER_RECORD, USER_HASH_CODE) == 154);
static_assert(offsetof(USER_RECORD, USER_FILLER) == 156);

// A record of a message area's USER_MSG.CTL (key type 1): hashed by the
// caller's name, matched by USER_MSG_CALLER_NO.
struct __attribute__((packed)) USER_MSG_RECORD {
  BYTE USER_MSG_DELETED;  // 0 live, 1 deleted
  INTEGER USER_MSG_PRIOR_READ;
  INTEGER USER_MSG_HIGHEST_READ;
  LONGINTEGER USER_MSG_CALLER_NO;  // the key
  INTEGER USER_MSG_HASH_CODE;      // hash code of the caller's name, written by add
  BYTE USER_MSG_BANNED;
  BYTE USER_MSG_FILLER[4];
};
static_assert(sizeof(USER_MSG_RECORD) == 16);
static_assert(offsetof(USER_MSG_RECORD, USER_MSG_PRIOR_READ) == 1);
static_assert(offsetof(USER_MSG_RECORD, USER_MSG_HIGHEST_READ) == 3);
static_assert(offsetof(USER_MSG_RECORD, USER_MSG_CALLER_NO) == 5);
static_assert(offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE) == 9);
static_assert(offsetof(USER_MSG_RECORD, USER_MSG_BANNED) == 11);
static_assert(offsetof(USER_MSG_RECORD, USER_MSG_FILLER) == 12);

// The table sizes N an index may have, in the order the expansion climbs.
inline constexpr INTEGER PRIME[6] = {503, 2017, 4127, 8123, 16127, 32117};

// DAT_KEYTYPE values.
inline constexpr int16_t KEY_USER = 0;      // USER_RECORD, 176 bytes, keyed by name
inline constexpr int16_t KEY_USER_MSG = 1;  // USER_MSG_RECORD, 16 bytes, keyed by number

// ---- The control block ----

// One per database in use; the fields marked client are set by the client
// before it opens, the others by the engine. After a read the engine leaves
// its last state here (see code 4 below).
struct DRAM {
  int16_t DRAM_STATUS;      // 0 closed, 1 open
  int16_t RECORD_LOCKING;   // client: non-zero, operations take byte-range locks
  int16_t DAT_HANDLE;       // the open data file
  LONGINTEGER DATFPOS;      // byte position of the record last read or written
  int16_t DAT_LOCK_ACTIVE;  // 1 while a data-file lock is recorded
  LONGINTEGER DAT_LOCK_OFFSET;
  LONGINTEGER DAT_LOCK_LGTH;
  int16_t IDX_HANDLE;       // the open index file
  LONGINTEGER IDXFPOS;      // byte position of the slot last read or written
  int16_t IDX_LOCK_ACTIVE;  // 1 while an index-file lock is recorded
  LONGINTEGER IDX_LOCK_OFFSET;
  LONGINTEGER IDX_LOCK_LGTH;
  int16_t DAT_RECSIZE;      // client: record length, 1..256 (176 or 16)
  int16_t DAT_KEYPOS;       // client: offset of the key in a record (1 or 5), for add
  int16_t DAT_KEYTYPE;      // client: KEY_USER or KEY_USER_MSG
  char STRING_KEY[80];      // client: the key text; hashing upper-cases it in place
  LONGINTEGER BINARY_KEY;   // client: a caller's number
  INTEGER HASH_KEY;         // client: the hash code searched by code 9
  char DRAM_PATH[80];       // client: directory of the two files; may be empty
  char DRAM_FNAME[16];      // client: base name of the two files, no extension
  char open_base[80];       // engine: DRAM_PATH and DRAM_FNAME as joined at the open, no
                            // extension; names the files while open, whatever the client
                            // does to those two fields meanwhile
  USER_RECORD* USER_REC;          // the block's record buffers, owned by it
  USER_MSG_RECORD* USER_MSG_REC;
  IDX_RECORD* IDX_REC;
};

// ---- The dispatcher ----
//
// DRAM(code, block) runs one operation on a block from ALLOCATE_FCB; the code
// is taken as unsigned 16-bit. Statuses are signed 16-bit, 0 always success:
//
//  code  operation                          statuses
//   0    create and open a new database     0 created and open; 1 created but
//                                           not opened; 2 block already open,
//                                           a file was not created (one that
//                                           exists already, say), or the block's
//                                           names or record size are unusable
//   1    open an existing database          0 open; 1 a file did not open, its
//                                           index is malformed (length below 12
//                                           or not a multiple of 6, or a table
//                                           size not in PRIME), or the block's
//                                           names or record size are unusable;
//                                           3 block already open
//   2    close                              0 closed; 4 block not open
//   3    add, taking over a deleted record  0 added; -1 block not open, a live
//        anywhere in the index              record with the key exists, the
//                                           table is full, the data file holds
//   7    add, taking over only a deleted    no more record numbers, DAT_KEYPOS
//        record on the key's sequence       or DAT_RECSIZE does not fit, a
//                                           malformed index, or a header that
//                                           counts more records than the data
//                                           file holds (nothing changed);
//                                           DRAM_BUSY; DRAM_IO_ERROR
//   4    read by the hash of STRING_KEY     0 found, live; else the found
//                                           record's non-zero delete flag;
//   9    read by HASH_KEY and BINARY_KEY    -1 block not open, not found, or a
//                                           malformed index; DRAM_BUSY;
//                                           DRAM_IO_ERROR (a slot or record
//                                           could not be read, or a record is
//                                           cut short by the end of the file)
//   5    rebuild the index without its      0 rebuilt, or the block not open
//        re-used slots                      (nothing done); -1 a malformed
//                                           index (nothing done); DRAM_BUSY;
//                                           DRAM_IO_ERROR; DRAM_INDEX_IN_USE
//  10    delete by name (key type 0)        0 deleted, or deleted already; 1 the
//                                           record is banned and stays;
//  11    undelete by name (key type 0)      0 live again, or live already;
//                                           (both) -1 block not open, key type
//                                           not 0, not found, or a malformed
//                                           index; DRAM_BUSY; DRAM_IO_ERROR
//  other                                    1, nothing done
//
// DRAM_BUSY (-2): with RECORD_LOCKING set, the operation's locks could not be
// had (another process held them through 20 retries 500 ms apart, or as
// many as set_lock_wait says, or the system refused them); the operation
// changed nothing.
//
// DRAM_IO_ERROR (-3): a read or write of the files failed, or the index that
// another process swapped in could not be opened (nothing done). Writes go
// record, slot, header, each checked, and a failure stops the operation
// where it is, so an add may have written its record (and its slot) without
// the record count, but no slot is ever written that points at a record not
// wholly written. A rebuild that fails leaves the old index in place and in
// use. An add whose record, slot and count are written returns 0 even when
// the enlargement of the index that follows it fails: the index is then as
// it was, and the next add tries again.
//
// A read leaves in the block: when found, the record in USER_REC (key type 0)
// or USER_MSG_REC (key type 1) and in the engine's record buffer, its slot in
// IDX_REC with the slot's position in IDXFPOS, and the record's position
// (HASH_PTR * DAT_RECSIZE) in DATFPOS. Code 4 upper-cases STRING_KEY. There
// is no update operation: a client rewrites a found record itself with
// SEEKFILE and WRITEFILE at DATFPOS through DAT_HANDLE.
//
// An add takes the new record from USER_REC (key type 0) or USER_MSG_REC
// (other key types), filled wholly by the client: its key field (at
// DAT_KEYPOS) spells STRING_KEY, or holds BINARY_KEY while STRING_KEY holds
// the name that is hashed. It writes DAT_RECSIZE bytes, that record with its
// hash-code field set, cut or padded with zero bytes, and leaves DATFPOS at
// the record and IDXFPOS at its slot (in the index as it was, when the add
// enlarged it). Delete and undelete leave the found record in USER_REC and
// its slot in IDX_REC. Codes 3, 7, 10 and 11 upper-case STRING_KEY.
inline constexpr int16_t DRAM_CODE_CREATE = 0;
inline constexpr int16_t DRAM_CODE_OPEN = 1;
inline constexpr int16_t DRAM_CODE_CLOSE = 2;
inline constexpr int16_t DRAM_CODE_ADD = 3;
inline constexpr int16_t DRAM_CODE_READ = 4;
inline constexpr int16_t DRAM_CODE_REORG = 5;
inline constexpr int16_t DRAM_CODE_ADD_NO_SCAN = 7;
inline constexpr int16_t DRAM_CODE_READ_HASH = 9;
inline constexpr int16_t DRAM_CODE_DELETE = 10;
inline constexpr int16_t DRAM_CODE_UNDELETE = 11;

inline constexpr int16_t DRAM_BUSY = -2;
inline constexpr int16_t DRAM_IO_ERROR = -3;
// DRAM_INDEX_IN_USE (-4), of the rebuild only: the system refused to rename
// the new index over the old one while another process held the old one
// open (an SMB server, Windows), asked again for about a second (reorg.h);
// the old index stays the index, whole and in use.
inline constexpr int16_t DRAM_INDEX_IN_USE = -4;

// The function shares its name with the block type, so a block's type is
// always spelled `struct DRAM`.
int16_t DRAM(int16_t code, struct DRAM* block);

// A new block, zero-filled (closed, RECORD_LOCKING 0, keys and names empty),
// with its three buffers; nullptr when memory runs out.
struct DRAM* ALLOCATE_FCB();
// Frees a block and its buffers; nullptr is ignored. Close it first.
void RELEASE_FCB(struct DRAM* block);

// ---- Record I/O, for clients that rewrite a record themselves ----
//
// Transfers move at most 512 bytes per system call; a call the system refuses
// (a range locked by another process) is retried every 500 ms, and the 21st
// refusal in one call ends it.

// Reads count bytes into buffer. Returns the bytes read (fewer at the end of
// the file), or a negative value once refused too often. A count of 0 or less
// returns 0 without a system call.
int16_t READFILE(int16_t handle, void* buffer, int16_t count);
// Writes count bytes from buffer. Returns the bytes written (fewer when the
// system wrote nothing, as on a full disk), or a negative value.
int16_t WRITEFILE(int16_t handle, const void* buffer, int16_t count);
// Moves the file position to position from origin (0: the start). 0, or -1.
int16_t SEEKFILE(int16_t handle, LONGINTEGER position, int16_t origin);
// Makes what was written through handle durable (dos::sync), one attempt: a
// failed sync may have lost a write, so it is an I/O error, never retried.
// The engine syncs every write that an acknowledged change rests on before
// the write that makes it reachable (a record before its slot, a slot before
// the record of an undelete, a work file before it is renamed in) and before
// it returns 0; a client that rewrites a record syncs it the same way before
// it reports the change.
bool sync_file(int16_t handle);

// ---- Holding the data-file lock across operations ----
//
// A client that reads a record and rewrites it must keep other locking clients
// out in between: with RECORD_LOCKING set it takes the data-file lock
// (offset 0, length DAT_RECSIZE) with LOCK_DAT before the read and releases it
// with UNLOCK_DAT after the write. An operation that finds a lock recorded in
// the block works under it and leaves it held. See dram/lock.h.

// With RECORD_LOCKING 0: does nothing, returns 0. Otherwise locks the range of
// the data file, retrying a refusal every 500 ms up to 20 times (the lock
// wait, below); 0 with the
// lock recorded in the block, or DRAM_BUSY with nothing recorded.
int16_t LOCK_DAT(struct DRAM* block, LONGINTEGER offset, LONGINTEGER length);
// Releases the recorded data-file lock, if any; clears the record.
void UNLOCK_DAT(struct DRAM* block);

// ---- Adds in batches ----
//
// A bulk client (the dram tool's import) holding the data-file lock across
// many adds may have them skip their syncs, and make the batch durable at
// once with sync_batch before it releases the lock or reports the batch
// written. An add in a batch writes its record to the data file unsynced
// and keeps its slot and header in memory (the batch's later adds, and
// reads, see them); sync_batch syncs the data file, then writes the held
// slots in the order made and the header once, last, then syncs the index.
// So no slot reaches the disk before the record it points at, whatever
// order the disk keeps across the two files: a kill or a power cut before
// sync_batch returns leaves at worst records without slots, and a header
// whose count is behind its slots, as adds cut short leave them (check
// --repair mends them), and loses only the batch's adds, which were not
// acknowledged. An enlargement runs sync_batch first, so a swapped-in index
// never points at a record that is not on the disk; any operation other
// than an add or a read (a close too) runs it first while slots are held.
// The setting is engine-wide, like the lock wait; it starts off.

// Puts the batch mode on or off; returns the setting it replaces.
bool set_batch_adds(bool on);
// Syncs the block's data file, writes the held slots, syncs the index: 0,
// or DRAM_IO_ERROR, after which no slot is held any more (those not
// written are dropped, their records left as adds cut short).
int16_t sync_batch(struct DRAM* block);

// ---- How long a lock held elsewhere is waited for ----
//
// A lock request refused because another handle holds the range is asked
// again every 500 ms, up to `retries` times (20 unless a client sets another
// number; 0 gives up at the first refusal). Each refusal is told to
// `on_refused`, when set, with the file's name (DRAM_FNAME and its
// extension, "USER.IDX") and the time waited so far in that request (0 at
// the first refusal). The setting is engine-wide, like the engine's other
// working state; voran keeps the default.
struct LockWait {
  int retries = 20;
  void (*on_refused)(void* context, const char* file, uint32_t waited_ms) = nullptr;
  void* context = nullptr;
};
// Puts wait in force and returns the setting it replaces.
LockWait set_lock_wait(const LockWait& wait);

}  // namespace dram
