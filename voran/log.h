// The updater's own byte-range locks, the activity log and console errors.
//
// Locking protocol: the updater locks only its log, exclusively, over the
// whole file as far as it could grow (offset 0, LOG_LOCK_LEN), for one
// append. A lock attempt never waits; LOCKFILE polls, 21 attempts with 20
// pauses of 9 ticks (about 10 seconds), so the appends of nodes finishing at
// the same moment are serialised. With locking off (DOSSHARE 0) the log is
// appended without a lock.
#pragma once

#include <cstdint>

#include "dos/dos.h"

namespace voran {

// Offset 0 and this length cover the whole file, its future end included.
inline constexpr int32_t LOG_LOCK_LEN = 0x7FFFFFFF;

// The console error catalogue; PRINT_ERRORS takes an index into it.
extern const char* const ERROR_MSGS[7];

// Tests once whether byte-range locking works here and sets DOSSHARE: on
// DOS 3.10 or later, creates the probe file SHARE_TEST in the current
// directory (never through a symbolic link), trial-locks it, and deletes it.
// A probe that another node holds locked shows locking on. False, with
// DOSSHARE 0 and the open's error in dos::last_error(), when the probe could
// not be created: that says nothing of the locks, and a run must not go on
// as if they were off.
bool IS_SHARE_LOADED();

// Locks (HANDLE, OFFSET, LEN), retrying as above. 0 when locked or when
// locking is off; -1 after the 21st refusal, with catalogue entry 5 and NAME
// printed.
int16_t LOCKFILE(dos::Handle HANDLE, int32_t OFFSET, int32_t LEN, const char* NAME);
// Releases a range locked before; the same loop, entry 6 when it gives up.
int16_t UNLOCKFILE(dos::Handle HANDLE, int32_t OFFSET, int32_t LEN, const char* NAME);

// Returns once at least TICKS ticks of the PC timer have passed (at once
// for TICKS <= 0). Pauses through dos::delay_ms between polls of the tick
// clock instead of spinning.
void WAIT_TICKS(int16_t TICKS);

// Appends LOGLINE to VORAN_LOG under the log lock, creating the log (mode
// 0666 less the umask) when missing. Returns only when the whole line was
// written and synced (with its directory) and the lock released; otherwise
// reports it and ends the run with exit code 99 (the log closed, the lock
// released where it can be).
void WRITE_LOG_LINE();

// Prints "  VORAN: <ERROR_MSGS[ERROR_NUM]> <MSG_SUFFIX> <BEL>\n". Returns 0;
// ending the run is the caller's business.
int16_t PRINT_ERRORS(int16_t ERROR_NUM, const char* MSG_SUFFIX);

}  // namespace voran
