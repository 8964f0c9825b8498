#include "voran/decide.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "futil/futil.h"
#include "voran/explain.h"
#include "voran/log.h"
#include "voran/state.h"

namespace voran {

namespace {

constexpr int16_t USER_RECSIZE = sizeof(dram::USER_RECORD);

// "LANPATH\USER.CTL" as the messages name it, a backslash added even after
// one that LANPATH ends in.
const char* user_ctl_name() {
  static char name[sizeof LANPATH + 9];
  std::snprintf(name, sizeof name, "%s\\USER.CTL", LANPATH);
  return name;
}

// Closes USER.CTL, which releases a data-file lock still held, and frees the
// block.
void close_user_ctl(struct dram::DRAM* UFCB) {
  dram::DRAM(dram::DRAM_CODE_CLOSE, UFCB);
  dram::RELEASE_FCB(UFCB);
}

// The second-pass decision: the new level, or '\0' for none.
char new_level() { return moved_level(Move{FORCEP, GOING_UP == 1}, MSGBASES_ACCESSED, PARM_C_COUNT); }

// The second pass, with the caller's record just read into the block: moves
// the level or leaves it, and closes the block before the run can end (a
// change's log line is written before, under the record's lock).
void update_level(struct dram::DRAM* UFCB) {
  dram::USER_RECORD* UP = UFCB->USER_REC;
  const dram::IDX_RECORD* UXP = UFCB->IDX_REC;
  char level = new_level();
  if (level == '\0') {
    close_user_ctl(UFCB);
    dos::print("\nVORAN: %s has accessed %1d Public Message Areas. Nil change.\n\n", TOTNAME, MSGBASES_ACCESSED);
    return;
  }
  // Another process set the level since the first pass: writing the partner
  // of the old level would undo that change.
  if (UP->USER_PRIVEL != CALLER_LEVEL) {
    char now = UP->USER_PRIVEL;
    close_user_ctl(UFCB);
    dos::print("\nVORAN: %s's access changed from %c to %c during this run. Nil change.%c\n\n", TOTNAME,
               CALLER_LEVEL, now, BEL);
    return;
  }
  UP->USER_PRIVEL = level;  // the one byte of the record as read that changes
  UFCB->DATFPOS = static_cast<dram::LONGINTEGER>(UXP->HASH_PTR) * static_cast<dram::LONGINTEGER>(USER_RECSIZE);
  dos::set_error(dos::ERR_NONE);  // what a failure below leaves is its own
  bool written = dram::SEEKFILE(UFCB->DAT_HANDLE, UFCB->DATFPOS, 0) == 0 &&
                 dram::WRITEFILE(UFCB->DAT_HANDLE, UP, USER_RECSIZE) == USER_RECSIZE &&
                 dram::sync_file(UFCB->DAT_HANDLE);
  if (!written) {
    std::string why = last_error_text(user_ctl_name(), "the record went out short");
    close_user_ctl(UFCB);
    dos::print("\nVORAN: Unable to write %s's record to %s%c\n\n", TOTNAME, user_ctl_name(), BEL);
    explain(why);
    end_run(99);
  }
  dos::print("\nVORAN: %s's access went from %c->%c. See %s\n", TOTNAME, CALLER_LEVEL, level, VORAN_LOG);
  ERRORL = GOING_UP == 1 ? 1 : 2;
  std::snprintf(LOGLINE, sizeof LOGLINE, "\n%s %-20s %c->%c  Public Areas Accessed:%3d   Trigger:%3d", MMDDYY,
                TOTNAME, CALLER_LEVEL, level, MSGBASES_ACCESSED, PARM_C_COUNT);
  // The line is appended while the record's lock is held, so that the log's
  // order is the order of the changes: another node's next change of the
  // caller waits for the lock (with the block closed first, a node that
  // found the log locked and paused could log after a later change). A log
  // that fails ends the run with 99 after the record was rewritten: the
  // batch file reads "nothing changed" unless told otherwise.
  try {
    WRITE_LOG_LINE();
  } catch (const RunEnd&) {
    close_user_ctl(UFCB);
    dos::console_print("VORAN: %s's access was changed from %c to %c all the same; only the log failed\n", TOTNAME,
                       CALLER_LEVEL, level);
    throw;
  }
  close_user_ctl(UFCB);
}

}  // namespace

void READ_USER_CTL() {
  struct dram::DRAM* UFCB = dram::ALLOCATE_FCB();
  if (UFCB == nullptr) {
    dos::print("\nVORAN: Not enough memory to open %s%c\n\n", user_ctl_name(), BEL);
    end_run(99);
  }
  UFCB->DAT_RECSIZE = USER_RECSIZE;
  UFCB->DAT_KEYPOS = 1;
  UFCB->DAT_KEYTYPE = dram::KEY_USER;
  // The second pass holds the data-file lock from before its read until
  // after its rewrite, as every locking client of USER.CTL does.
  bool guarded = WANNA_UPDATE_NOW != 0 && DOSSHARE != 0;
  UFCB->RECORD_LOCKING = guarded ? 1 : 0;
  futil::FARSTRCPY(UFCB->DRAM_PATH, LANPATH);  // 79 at most: fits its 80
  futil::FARSTRCPY(UFCB->DRAM_FNAME, "USER");
  if (dram::DRAM(dram::DRAM_CODE_OPEN, UFCB) != 0) {
    dram::RELEASE_FCB(UFCB);
    PRINT_ERRORS(1, user_ctl_name());
    explain(pair_error_text(LANPATH, "USER"));
    end_run(99);
  }
  dos::set_error(dos::ERR_NONE);  // what a failure below leaves is its own
  int16_t status = guarded ? dram::LOCK_DAT(UFCB, 0, USER_RECSIZE) : 0;
  if (status == 0) {
    futil::FARSTRCPY(UFCB->STRING_KEY, TOTNAME);
    status = dram::DRAM(dram::DRAM_CODE_READ, UFCB);
  }
  if (status == dram::DRAM_BUSY) {
    std::string why = read_error_text(user_ctl_name(), status);
    close_user_ctl(UFCB);
    PRINT_ERRORS(5, user_ctl_name());
    explain(why);
    end_run(99);
  }
  // A record that could not be read is no sign of its absence.
  if (status == dram::DRAM_IO_ERROR) {
    std::string why = read_error_text(user_ctl_name(), status);
    close_user_ctl(UFCB);
    dos::print("\nVORAN: Dram READ error in %s%c\n\n", user_ctl_name(), BEL);
    explain(why);
    end_run(99);
  }
  if (status != 0) {
    close_user_ctl(UFCB);
    dos::print("\nVORAN: Dram READ error. Maybe %s is not in USER.CTL%c\n\n", TOTNAME, BEL);
    end_run(99);
  }
  if (WANNA_UPDATE_NOW == 0) {
    EXTRACT_USER_CTL_INFO(UFCB->USER_REC);
    close_user_ctl(UFCB);
    DO_FORCE_PROCESSING();
    return;
  }
  update_level(UFCB);
}

void EXTRACT_USER_CTL_INFO(const dram::USER_RECORD* UP) {
  CALLER_NO = UP->USER_CALLER_NO;
  CALLER_LEVEL = UP->USER_PRIVEL;
  LEVEL[0] = UP->USER_PRIVEL;
  LEVEL[1] = '\0';
}

int16_t DO_FORCE_PROCESSING() {
  Move move = find_move(FORCE_LEVELS, LEVEL[0]);
  FORCEP = move.place;
  if (FORCEP == nullptr) {
    dos::print("\nVORAN: %s's access level (%s) was not in /A. %c  \n\n", TOTNAME, LEVEL, BEL);
    end_run(99);
  }
  IX = static_cast<uint16_t>(FORCEP - FORCE_LEVELS);
  WORK_DOUBLE = IX + 1;
  if (!move.up) {
    GOING_UP = 0;
    dos::print("\nVORAN: Going Dn from %c to %c\n", FORCEP[0], FORCEP[-1]);
  } else {
    GOING_UP = 1;
    dos::print("\nVORAN: Going Up from %c to %c\n", FORCEP[0], FORCEP[1]);
  }
  return 0;
}

Move find_move(const char* levels, char level) {
  Move move;
  if (level == '\0') return move;
  move.place = std::strchr(levels, level);
  if (move.place == nullptr) return move;
  double position = static_cast<double>(move.place - levels) + 1;
  move.up = std::fmod(position, TWO) != 0.0;
  return move;
}

char moved_level(const Move& move, int count, int trigger) {
  bool reached = count >= trigger;
  if (reached && move.up) return move.place[1];
  if (!reached && !move.up) return move.place[-1];
  return '\0';
}

}  // namespace voran
