#include "voran/run.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos/dos.h"
#include "voran/census.h"
#include "voran/decide.h"
#include "voran/host.h"
#include "voran/log.h"
#include "voran/state.h"
#include "version.h"

namespace voran {

namespace {

// Limits of the texts that later names are built on (see state.h).
constexpr size_t GTPATH_MAX = 69;
constexpr size_t LANPATH_MAX = 70;
constexpr size_t LOG_PATH_MAX = 70;

// The banner's values, 19 characters on the left and 17 on the right.
constexpr char AUTHOR[] = "Avery J. Quill     ";
constexpr char VERSION[] = "1.1 - GT 15+ LANok ";
constexpr char RELEASED[] = "March 15, 1992     ";
constexpr char NET_NODE[] = "1:555/1234       ";
constexpr char MODEM[] = "(555) 555-0142   ";
constexpr char VOICE[] = "(555) 555-0199   ";
static_assert(sizeof AUTHOR == 20 && sizeof VERSION == 20 && sizeof RELEASED == 20);
static_assert(sizeof NET_NODE == 18 && sizeof MODEM == 18 && sizeof VOICE == 18);

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first white-space-separated word of text: its start and length (0
// when text holds none).
const char* first_word(const char* text, size_t* len) {
  while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text))) ++text;
  const char* end = text;
  while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  *len = static_cast<size_t>(end - text);
  return text;
}

// Stores the first word of rest in dst; an empty rest leaves dst as it was.
// False when the word is longer than dst holds.
template <size_t N>
bool take_first_word(char (&dst)[N], const char* rest) {
  size_t len;
  const char* word = first_word(rest, &len);
  if (len == 0) return true;
  if (len >= N) return false;
  std::memcpy(dst, word, len);
  dst[len] = '\0';
  return true;
}

// A level in two places of /A would give the caller two moves (or, in one
// pair, a move to itself that a batch file would take for a change).
void refuse_repeated_level() {
  for (const char* p = FORCE_LEVELS; *p != '\0'; ++p) {
    if (std::strchr(p + 1, *p) != nullptr) {
      dos::print("\nVORAN: The level %c stands more than once in /A.%c\n\n", *p, BEL);
      end_run(99);
    }
  }
}

// The locks of the log were never tested: two nodes' lines could
// interleave. The run stops where it can be mended, in the node's set-up.
[[noreturn]] void refuse_probe_directory(int err) {
  std::string dir;
  if (!dos::shown_host_path(".", dir)) dir = "the current directory";
  dos::print("\nVORAN: Cannot create %s, the test file of the locks, in %s (%s): run VORAN from a directory it "
             "can write.%c\n\n",
             SHARE_TEST, dir.c_str(), dos::error_text(err), BEL);
  end_run(99);
}

// The help path: no arguments, or a first argument that begins with '?',
// is /? (or -?, as ? is) or is --help.
bool asks_for_help(int argc, const char* const argv[]) {
  if (argc < 2) return true;
  const char* first = argv[1];
  bool switch_char = first[0] == '/' || first[0] == '-';
  return first[0] == '?' || (switch_char && first[1] == '?') || std::strcmp(first, "--help") == 0;
}

void invalid_option(const char* arg) {
  dos::print("\nVORAN: Invalid Option ==> %s %c\n\n", arg, BEL);
  HELP();
}

}  // namespace

// Step 6: the home directory from GTPATH, normalised.
void take_gtpath() {
  const char* home = dos::getenv("GTPATH");
  if (home == nullptr) {
    dos::print("\nVORAN: Cannot find GTPATH.  Use SET GTPATH= command %c \n\n", BEL);
    end_run(99);
  }
  // The copy keeps room for the '\' that normalising may add.
  bool fits = std::strlen(home) < sizeof GTPATH - 1 && set_text(GTPATH, home);
  if (fits) PROCESS_PATHNAME(GTPATH);
  if (!fits || std::strlen(GTPATH) > GTPATH_MAX) {
    GTPATH[0] = '\0';
    dos::print("\nVORAN: GTPATH is longer than %d characters.%c\n\n", static_cast<int>(GTPATH_MAX), BEL);
    end_run(99);
  }
}

// Step 9: the directory of USER.CTL, the LR entry when it begins with a
// letter, the home directory otherwise.
void find_lan_path() {
  CNFPTR = "LR";
  const char* lr = cnf_entry_value(SCAN_CNF_FOR(CNFPTR));
  if (!is_letter(lr[0])) {
    set_text(LANPATH, GTPATH);
  } else if (std::strlen(lr) > LANPATH_MAX) {
    dos::print("\nVORAN: The LR entry of %s is longer than %d characters.%c\n\n", GTCNF,
               static_cast<int>(LANPATH_MAX), BEL);
    end_run(99);
  } else {
    set_text(LANPATH, lr);
  }
}

// Step 10: the log's directory (the LO entry, normalised; empty for the
// current directory) and the log's name.
void find_log_path() {
  CNFPTR = "LO";
  const char* lo = cnf_entry_value(SCAN_CNF_FOR(CNFPTR));
  // The copy keeps room for the '\' that normalising may add.
  bool fits = std::strlen(lo) < sizeof DEFAULT_LOG_PATH - 1 && set_text(DEFAULT_LOG_PATH, lo);
  if (fits) PROCESS_PATHNAME(DEFAULT_LOG_PATH);
  if (!fits || std::strlen(DEFAULT_LOG_PATH) > LOG_PATH_MAX) {
    DEFAULT_LOG_PATH[0] = '\0';
    dos::print("\nVORAN: The LO entry of %s is longer than %d characters.%c\n\n", GTCNF,
               static_cast<int>(LOG_PATH_MAX), BEL);
    end_run(99);
  }
  set_joined(VORAN_LOG, DEFAULT_LOG_PATH, "VORAN.LOG");  // fits: LOG_PATH_MAX
}

namespace {

// Step 11: the date text of the log line, "mm-dd-yy" with the years since
// 1900 (three digits from 2000 on).
void set_date_text() {
  TNOW = dos::time_now();
  TMNOW = dos::local_time(TNOW);
  if (std::snprintf(MMDDYY, sizeof MMDDYY, "%2d%c%02d%c%2d", TMNOW.mon + 1, '-', TMNOW.mday, '-', TMNOW.year) >=
      static_cast<int>(sizeof MMDDYY)) {
    MMDDYY[0] = '\0';  // a broken-down time out of any calendar: no date rather than half a one
  }
}

}  // namespace

int MAIN(int argc, const char* const argv[]) {
  reset_state();  // also step 1: the counters and flags start at 0
  try {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
      dos::print("voran %s\n", VORAN_VERSION);
      return 0;
    }
    if (asks_for_help(argc, argv)) {
      OWNERSHIP();
      HELP();
      IS_SHARE_LOADED();
      return 0;
    }
    if (!IS_SHARE_LOADED()) refuse_probe_directory(dos::last_error());
    // A pause that calibrates itself on first use does so now, not during
    // the first timed pause of the database engine.
    dos::delay_ms(0);
    DEFAULT_LOG_PATH[0] = '\0';
    take_gtpath();
    PROCESS_COMMAND_LINE(argc, argv);
    if (PARM_A == 0 || PARM_C == 0) {
      dos::print("\nVORAN: Both /C and /A must be specified. %c\n\n", BEL);
      end_run(99);
    }
    {
      CnfReadOnce cnf;  // the two lookups read GT.CNF once
      find_lan_path();
      find_log_path();
    }
    set_date_text();
    READ_GTUSER();
    SCAN_VORAN();
    READ_USER_CTL();
    CHECK_EACH_MSG_AREA();
    WANNA_UPDATE_NOW = 1;
    READ_USER_CTL();
    return ERRORL;
  } catch (const RunEnd& end) {
    return end.code;
  }
}

void PROCESS_COMMAND_LINE(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') {
      invalid_option(arg);
      return;
    }
    const char* rest = arg + 2;
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
      case 'C': {
        PARM_C = 1;
        // Judged before it is narrowed, so that no large number wraps into
        // the range.
        long n = std::strtol(rest, nullptr, 10);
        if (n < 1 || n > 9) {
          dos::print("\nVORAN: The n in /Cn must be from 1-9.%c\n\n", BEL);
          end_run(99);
        }
        PARM_C_COUNT = static_cast<int16_t>(n);
        break;
      }
      case 'A':
        if (std::strlen(rest) > sizeof FORCE_LEVELS - 1) {
          dos::print("\nVORAN: The /A can only have %d alphamerics after it.%c\n\n",
                     static_cast<int>(sizeof FORCE_LEVELS - 1), BEL);
          end_run(99);
        }
        take_first_word(FORCE_LEVELS, rest);  // fits: rest itself does
        PARM_A = 1;
        WORK_DOUBLE = static_cast<double>(std::strlen(FORCE_LEVELS));
        if (std::fmod(WORK_DOUBLE, TWO) != 0.0) {
          dos::print("\nVORAN: The /A option needs an EVEN number of parms.%c\n\n", BEL);
          end_run(99);
        }
        refuse_repeated_level();
        break;
      case 'N':
        if (!take_first_word(PARMN_NAME, rest)) {
          dos::print("\nVORAN: The /N name can only have %d characters.%c\n\n",
                     static_cast<int>(sizeof PARMN_NAME - 1), BEL);
          end_run(99);
        }
        PARM_N = 1;
        if (std::strchr(PARMN_NAME, '_') == nullptr) {
          dos::print("\nVORAN: The /N needs '_' to replace blanks in the name.%c\n\n", BEL);
          end_run(99);
        }
        break;
      case '?':
        HELP();
        return;
      default:  // also the end of a lone '/' or '-'
        invalid_option(arg);
        return;
    }
  }
}

void PROCESS_PATHNAME(char* P) {
  if (P[0] == '\0') return;
  for (char* c = P; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  size_t n = std::strlen(P);
  if (P[n - 1] == '\n') P[--n] = '\0';
  if (n == 0 || P[n - 1] != '\\') {
    P[n] = '\\';
    P[n + 1] = '\0';
  }
  if (P[0] != '\\' && !(P[0] >= 'A' && P[0] <= 'Z')) DELETE(P, 1, 1);
}

void DELETE(char* DESTIN, int16_t START, int16_t SIZE) {
  size_t len = std::strlen(DESTIN);
  if (len == 0) return;
  size_t from = static_cast<size_t>(START - 1);
  size_t count = static_cast<size_t>(SIZE);
  if (from + count >= len) {
    DESTIN[from] = '\0';
    return;
  }
  std::memmove(DESTIN + from, DESTIN + from + count, len - from - count + 1);
}

int16_t HELP() {
  struct Row {
    const char* text;
    int blanks;
    const char* breaks;
  };
  static const Row rows[] = {
      {"Syntax:  VORAN /Cn /Axy /NCaller_Name", 19, "\n\n"},
      {"Parameters may be in either case. Use VORAN in your GTLOGOFF.BAT", 0, "\n\n"},
      {"/Axy USER.CTL access level. Change access from x to y or from y to x", 0, "\n"},
      {"/Cn  n is the number of PUBLIC message bases caller needs to access.", 0, "\n"},
      {"/Na  a is the caller name with blanks replaced by '_'.", 14, "\n\n"},
      {"Eg: VORAN /C5 /aTN (If 5 or more PUBLIC message bases have been accessed", 1, "\n"},
      {"    and caller is T access level, then change to N. If less than 5 accessed", 1, "\n"},
      {"    and caller is N then change to T.)", 38, "\n"},
      {"Eg: VORAN /C5 /aTN /NDale_Harker (Same as above for caller Dale Harker.)", 0, "\n"},
      {"    The /n is for 'manual' mode. Name is normally taken from GTUSER.BBS.", 3, "\n"},
      {"    The /n will _not_ work with one level names.", 27, "\n"},
      {"", 0, "\n"},
      {"A VORAN.LOG file is written to either GTPATH or the LO entry from GT.CNF", 1, "\n"},
  };
  for (const Row& r : rows) dos::print("%s%*s%s", r.text, r.blanks, "", r.breaks);
  return 0;
}

int16_t OWNERSHIP() {
  dos::clear_screen();
  dos::print("\nAuthor  : %s *-------*     NET/NODE: %s", AUTHOR, NET_NODE);
  dos::print("\nVersion : %s | VORAN |     Modem   : %s", VERSION, MODEM);
  dos::print("\nReleased: %s *-------*     Voice   : %s", RELEASED, VOICE);
  dos::print("\n\n");
  return 0;
}

}  // namespace voran
