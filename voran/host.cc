#include "voran/host.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "voran/explain.h"
#include "voran/log.h"
#include "voran/state.h"

namespace voran {

namespace {

// name = GTPATH followed by file; GTPATH's limit of 69 characters keeps it
// within the 79 of every name built here.
template <size_t N>
void build_name(char (&name)[N], const char* file) {
  set_joined(name, GTPATH, file);
}

void drop_line_break(char* text) {
  size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
}

void close_fptr() {
  dos::text_close(FPTR);
  FPTR = nullptr;
}

[[noreturn]] void name_too_long() {
  dos::print("\nVORAN: The caller's name in %s is longer than %d characters.%c\n\n", GTUSER,
             static_cast<int>(sizeof TOTNAME - 1), BEL);
  end_run(99);
}

}  // namespace

namespace {

// GT.CNF's pieces as text_gets gave them, while a CnfReadOnce lives (read:
// whether they have been read yet).
struct HeldCnf {
  std::vector<std::string> pieces;
  bool read = false;
};
HeldCnf* g_held_cnf = nullptr;

// The first held piece with the key, without its line break, in LINE.
char* held_line(const char* key) {
  for (const std::string& piece : g_held_cnf->pieces) {
    if (std::strncmp(piece.c_str(), key, 2) == 0) {
      set_text(LINE, piece.c_str());  // a piece of LINE: fits
      drop_line_break(LINE);
      return LINE;
    }
  }
  return nullptr;
}

}  // namespace

CnfReadOnce::CnfReadOnce() { g_held_cnf = new HeldCnf; }

CnfReadOnce::~CnfReadOnce() {
  delete g_held_cnf;
  g_held_cnf = nullptr;
}

char* SCAN_CNF_FOR(const char* CNFPTR) {
  build_name(GTCNF, "GT.CNF");
  if (g_held_cnf != nullptr && g_held_cnf->read) return held_line(CNFPTR);
  FPTR = dos::text_open(GTCNF);
  if (FPTR == nullptr) {
    std::string why = last_error_text(GTCNF, "cannot be opened");
    PRINT_ERRORS(1, GTCNF);
    explain(why);
    end_run(99);
  }
  // An over-long line comes in pieces of 99 characters, each tested as a
  // line of its own.
  while (dos::text_gets(FPTR, LINE, sizeof LINE)) {
    if (g_held_cnf != nullptr) {
      g_held_cnf->pieces.emplace_back(LINE);
    } else if (std::strncmp(LINE, CNFPTR, 2) == 0) {
      drop_line_break(LINE);
      close_fptr();
      return LINE;
    }
  }
  close_fptr();
  if (g_held_cnf == nullptr) return nullptr;
  g_held_cnf->read = true;
  return held_line(CNFPTR);
}

const char* cnf_entry_value(const char* line) {
  if (line == nullptr || std::strlen(line) < 4) return "";
  return line + 3;
}

void READ_GTUSER() {
  build_name(GTUSER, "GTUSER.BBS");
  FPTR = dos::text_open(GTUSER);
  if (FPTR == nullptr && PARM_N == 0) {
    std::string why = last_error_text(GTUSER, "cannot be opened");
    PRINT_ERRORS(1, GTUSER);
    explain(why);
    end_run(99);
  }
  if (FPTR != nullptr) {
    struct Word {
      char* text;
      int size;
    };
    const Word words[6] = {{LEVEL, sizeof LEVEL}, {FNAME, sizeof FNAME}, {LNAME, sizeof LNAME},
                           {AUTHORITIES, sizeof AUTHORITIES}, {DTE, sizeof DTE}, {ANSI, sizeof ANSI}};
    for (int i = 0; i < 6; ++i) {
      int got = dos::text_word(FPTR, words[i].text, words[i].size);
      // Words 1 and 4 to 6 are cut to their fields: the level is taken from
      // USER.CTL, the others are not used. A name cut would be another name
      // (unless /N gives the name).
      if (got < 0 && PARM_N == 0 && (words[i].text == FNAME || words[i].text == LNAME)) {
        close_fptr();
        name_too_long();
      }
      if (got == 0) {
        words[i].text[0] = '\0';
        if (PARM_N == 0) {
          close_fptr();
          dos::print("\nVORAN: %s does not hold the six words of a caller.%c\n\n", GTUSER, BEL);
          end_run(99);
        }
        break;
      }
    }
    close_fptr();
  }
  if (PARM_N != 0) {
    // Only the first '_' stands for the blank; the option scan made sure
    // there is one.
    if (char* u = std::strchr(PARMN_NAME, '_')) *u = ' ';
    set_text(TOTNAME, PARMN_NAME);  // both hold 30
    return;
  }
  if (std::snprintf(TOTNAME, sizeof TOTNAME, "%s %s", FNAME, LNAME) >= static_cast<int>(sizeof TOTNAME)) {
    TOTNAME[0] = '\0';
    name_too_long();
  }
}

void SCAN_VORAN() {
  build_name(VORAN, "VORAN.CTL");
  FPTR = dos::text_open(VORAN);
  if (FPTR == nullptr) return;
  while (dos::text_gets(FPTR, LINE, sizeof LINE)) {
    if (exemption_names(LINE, TOTNAME)) {
      close_fptr();
      dos::print("\nVORAN: %s found in VORAN.CTL.  Nil change.\n\n", TOTNAME);
      end_run(0);
    }
  }
  close_fptr();
}

bool exemption_names(char* line, const char* name) {
  drop_line_break(line);
  return std::strstr(line, name) != nullptr;
}

}  // namespace voran
