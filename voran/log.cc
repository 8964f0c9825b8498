#include "voran/log.h"

#include <cstring>
#include <string>

#include "voran/explain.h"
#include "voran/state.h"

namespace voran {

namespace {

constexpr int16_t LOCK_RETRIES = 20;  // refusals before giving up, after the first attempt
constexpr int16_t RETRY_TICKS = 9;    // pause between attempts, about 0.49 s

using RangeCall = int (*)(dos::Handle, uint32_t, uint32_t);

// The loop shared by LOCKFILE and UNLOCKFILE.
int16_t retry_range(RangeCall attempt, int16_t give_up_msg, dos::Handle HANDLE, int32_t OFFSET, int32_t LEN,
                    const char* NAME) {
  int16_t LOOP = 0;
  for (;;) {
    if (DOSSHARE == 0) return 0;
    int16_t IL = static_cast<int16_t>(attempt(HANDLE, static_cast<uint32_t>(OFFSET), static_cast<uint32_t>(LEN)));
    if (IL >= 0) return IL;
    if (++LOOP > LOCK_RETRIES) {
      std::string why = last_error_text(NAME, dos::error_text(dos::ERR_LOCKED));
      PRINT_ERRORS(give_up_msg, NAME);
      explain(why);
      return IL;
    }
    WAIT_TICKS(RETRY_TICKS);
  }
}

}  // namespace

const char* const ERROR_MSGS[7] = {
    "Can not find =>",
    "Can not open =>",
    "The supplied message base is PUBLIC Only =>",
    "GTMDIR.BBS does not contain =>",
    "USER.CTL does not contain =>",
    "Unable to LOCK and Update =>",
    "Unable to UNLOCK =>",
};

bool IS_SHARE_LOADED() {
  DOSSHARE = 0;
  if (dos::version() < 0x030A) return true;
  dos::Handle h = dos::open(SHARE_TEST,
                            dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_TRUNC | dos::OPEN_DENYNONE |
                                dos::OPEN_NOFOLLOW);
  if (h <= 0) {
    // Emptying is refused while another node of this directory holds its
    // trial lock on the probe: locks work.
    if (dos::last_error() != dos::ERR_LOCKED) return false;
    DOSSHARE = 1;
    return true;
  }
  if (dos::lock(h, 0, LOG_LOCK_LEN) == 0) {
    DOSSHARE = 1;
    dos::unlock(h, 0, LOG_LOCK_LEN);
  }
  dos::close(h);
  dos::remove(SHARE_TEST);
  return true;
}

int16_t LOCKFILE(dos::Handle HANDLE, int32_t OFFSET, int32_t LEN, const char* NAME) {
  return retry_range(dos::lock, 5, HANDLE, OFFSET, LEN, NAME);
}

int16_t UNLOCKFILE(dos::Handle HANDLE, int32_t OFFSET, int32_t LEN, const char* NAME) {
  return retry_range(dos::unlock, 6, HANDLE, OFFSET, LEN, NAME);
}

void WAIT_TICKS(int16_t TICKS) {
  int32_t IT = dos::ticks();
  int32_t JT = IT;
  // The difference is taken in unsigned arithmetic so that a clock that has
  // wrapped still gives the ticks elapsed.
  auto elapsed = [&] { return static_cast<int32_t>(static_cast<uint32_t>(JT) - static_cast<uint32_t>(IT)); };
  while (elapsed() < TICKS) {
    // Sleep for the ticks still missing (a tick is 1000/18.2 ms), then look
    // at the clock again.
    int64_t missing = TICKS - static_cast<int64_t>(elapsed());
    if (missing > TICKS) missing = TICKS;  // a clock that went back: wait afresh
    dos::delay_ms(static_cast<uint32_t>((missing * 10000 + 181) / 182));
    JT = dos::ticks();
  }
}

namespace {

// Cuts what a failed append left of the line back off the log, so that the
// log holds whole lines only: to its length before the append. Under the
// log's lock the end of the log is this run's; with locking off another node
// may have appended since, and the log is cut only when its length says it
// did not. False when a torn line stays.
bool cut_back(int32_t before, int32_t written) {
  dos::set_error(dos::ERR_NONE);
  int32_t now = dos::file_length(FOLOGH);
  if (now == before) return true;
  if (DOSSHARE == 0 && now != before + (written > 0 ? written : 0)) return false;
  return dos::set_length(FOLOGH, before) == 0 && dos::sync(FOLOGH) == 0;
}

}  // namespace

void WRITE_LOG_LINE() {
  FOLOGH = dos::open(VORAN_LOG, dos::OPEN_WRITE | dos::OPEN_APPEND | dos::OPEN_CREATE | dos::OPEN_DENYNONE, 0666);
  if (FOLOGH <= 0) {
    std::string why = last_error_text(VORAN_LOG, "cannot be opened");
    PRINT_ERRORS(1, VORAN_LOG);
    explain(why);
    end_run(99);
  }
  if (LOCKFILE(FOLOGH, 0, LOG_LOCK_LEN, VORAN_LOG) == -1) {
    dos::close(FOLOGH);
    end_run(99);
  }
  BUFSIZE = static_cast<int16_t>(std::strlen(LOGLINE));
  // The length before the append, to cut a line that goes out short back
  // to; not written at all when it cannot be learnt.
  dos::set_error(dos::ERR_NONE);  // what a failure below leaves is its own
  int32_t before = dos::file_length(FOLOGH);
  int32_t written = before < 0 ? -1 : dos::write(FOLOGH, LOGLINE, static_cast<uint32_t>(BUFSIZE));
  // Synced before the run ends with 1 or 2, the batch file acts on the code;
  // and its directory, which holds the entry of a log this run created.
  bool whole = written == BUFSIZE && dos::sync(FOLOGH) == 0 && dos::sync_dir(VORAN_LOG) == 0;
  if (!whole) {
    dos::print("\nVORAN: Unable to write the log line to %s%c\n\n", VORAN_LOG, BEL);
    explain(last_error_text(VORAN_LOG, "the line went out short"));
  }
  if (written != BUFSIZE && before >= 0 && !cut_back(before, written)) {
    explain(last_error_text(VORAN_LOG, "another node appended since") + "; it ends in a torn line, not cut off");
  }
  bool released = UNLOCKFILE(FOLOGH, 0, LOG_LOCK_LEN, VORAN_LOG) != -1;
  dos::close(FOLOGH);
  if (!whole || !released) end_run(99);
}

int16_t PRINT_ERRORS(int16_t ERROR_NUM, const char* MSG_SUFFIX) {
  dos::print("  %s %s %s %c\n", "VORAN:", ERROR_MSGS[ERROR_NUM], MSG_SUFFIX, BEL);
  return 0;
}

}  // namespace voran
