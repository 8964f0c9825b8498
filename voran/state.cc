/*
 * Holds the storage through which the steps of a run hand results to one another: a step leaves
 * its values here and later ones read them. MAIN clears it first, and end_run carries an exit code
 * back to MAIN.
 */
#include "voran/state.h"

namespace voran {

int16_t PARM_A;
int16_t PARM_C;
int16_t PARM_C_COUNT;
char FORCE_LEVELS[20 + 1];
int16_t PARM_N;
char PARMN_NAME[30 + 1];

char GTPATH[79 + 1];
const char* CNFPTR;
char LANPATH[79 + 1];
char DEFAULT_LOG_PATH[79 + 1];
// A 70-character DEFAULT_LOG_PATH plus the 9 of "VORAN.LOG" fills this exactly.
char VORAN_LOG[79 + 1];

int32_t TNOW;
dos::LocalTime TMNOW;
// Nine characters just hold a three-digit year: 2+1+2+1+3.
char MMDDYY[9 + 1];

int16_t MSGBASES_ACCESSED;
int16_t WANNA_UPDATE_NOW;
int16_t ERRORL;
double WORK_DOUBLE;
const double TWO = 2.0;

uint32_t CALLER_NO;
char CALLER_LEVEL;
const char* FORCEP;
uint16_t IX;
int16_t GOING_UP;

char LINE[100];
dos::TextFile* FPTR;
char GTCNF[79 + 1];
char GTUSER[79 + 1];
char VORAN[79 + 1];
char GTMDIR[79 + 1];

char GTMDIR_ACCESS[2 + 1];
char GTMDIR_PATH[79 + 1];
char GTMDIR_REST[79 + 1];
char MSG_BASE[79 + 1];

char LEVEL[1 + 1];
char FNAME[30 + 1];
char LNAME[30 + 1];
char AUTHORITIES[39 + 1];
char DTE[10 + 1];
char ANSI[9 + 1];
char TOTNAME[30 + 1];

int16_t DOSSHARE;
const char* const SHARE_TEST = "@@$work$.{x}";
char LOGLINE[99 + 1];
int16_t BUFSIZE;
dos::Handle FOLOGH;

// Texts are emptied by their first byte alone; older bytes stay behind the zero.
void reset_state() {
  PARM_A = PARM_C = PARM_C_COUNT = PARM_N = 0;
  FORCE_LEVELS[0] = PARMN_NAME[0] = '\0';
  GTPATH[0] = LANPATH[0] = DEFAULT_LOG_PATH[0] = VORAN_LOG[0] = '\0';
  CNFPTR = nullptr;
  TNOW = 0;
  TMNOW = dos::LocalTime{};
  MMDDYY[0] = '\0';
  MSGBASES_ACCESSED = WANNA_UPDATE_NOW = ERRORL = 0;
  WORK_DOUBLE = 0.0;
  CALLER_NO = 0;
  CALLER_LEVEL = '\0';
  FORCEP = nullptr;
  IX = 0;
  GOING_UP = 0;
  LINE[0] = GTCNF[0] = GTUSER[0] = VORAN[0] = GTMDIR[0] = '\0';
  GTMDIR_ACCESS[0] = GTMDIR_PATH[0] = GTMDIR_REST[0] = MSG_BASE[0] = '\0';
  // Closes nothing, only forgets the pointer.
  FPTR = nullptr;
  LEVEL[0] = FNAME[0] = LNAME[0] = AUTHORITIES[0] = DTE[0] = ANSI[0] = TOTNAME[0] = '\0';
  DOSSHARE = 0;
  LOGLINE[0] = '\0';
  BUFSIZE = 0;
  FOLOGH = -1;
}

// Needs a handler for RunEnd up the stack, or the throw terminates the process.
void end_run(int code) { throw RunEnd{code}; }

}  // namespace voran
