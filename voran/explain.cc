#include "voran/explain.h"

#include <cstring>

#include "dos/dos.h"
#include "dram/open.h"
#include "dram/probe.h"
#include "voran/state.h"

namespace voran {

namespace {

// The drive a DOS path is on, as the dos layer maps it: its letter, C: for
// a path rooted at '\' without one, '\0' for a relative path.
char drive_of(const char* dos_path) {
  char c = dos_path[0];
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (letter && dos_path[1] == ':') return static_cast<char>(c & ~0x20);
  return c == '\\' || c == '/' ? 'C' : '\0';
}

// A GTPATH of /srv/bbs/GT is normalised into a relative path (its '/'
// dropped), under which the host files are then looked for in vain.
bool under_linux_gtpath(const char* dos_path) {
  const char* given = dos::getenv("GTPATH");
  size_t n = std::strlen(GTPATH);
  return given != nullptr && given[0] == '/' && n > 0 && std::strncmp(dos_path, GTPATH, n) == 0 &&
         !dos::file_exists(dos_path);
}

// A DOS path for a shell command line: quoted, since '\' is special there.
std::string quoted(const std::string& dos_path) { return "'" + dos_path + "'"; }

}  // namespace

std::string file_error_text(const char* dos_path, const char* cause) {
  if (under_linux_gtpath(dos_path)) {
    return "GTPATH looks like a Linux path; give it as a DOS path (C:\\GT) and map the drive with DOS_DRIVE_C";
  }
  // Only a drive the dos layer cannot map is blamed on its variable: where
  // the system has drive letters of its own, an unset one names the drive.
  std::string host;
  bool mapped = dos::shown_host_path(dos_path, host);
  if (char drive = drive_of(dos_path); drive != '\0' && !mapped) {
    char name[] = "DOS_DRIVE_X";
    name[sizeof name - 2] = drive;
    const char* dir = dos::getenv(name);
    if (dir == nullptr) return std::string(name) + " is not set";
    if (*dir == '\0') return std::string(name) + " is empty";
  }
  if (!mapped) host.assign(1, '?');  // not = "?": gcc 12 at -O3 misreads it (-Wrestrict)
  return std::string(dos_path) + " is " + host + ": " + cause;
}

std::string last_error_text(const char* dos_path, const char* otherwise) {
  int err = dos::last_error();
  return file_error_text(dos_path, err == dos::ERR_NONE ? otherwise : dos::error_text(err));
}

std::string read_error_text(const char* dos_path, int16_t status) {
  if (status == dram::DRAM_BUSY) return last_error_text(dos_path, dos::error_text(dos::ERR_LOCKED));
  return last_error_text(dos_path, "a record cut short by the end of the file");
}

std::string pair_error_text(const char* directory, const char* base, bool read_only) {
  size_t n = std::strlen(directory);
  std::string stem = std::string(directory) + (n > 0 && directory[n - 1] != '\\' ? "\\" : "") + base;
  std::string data = stem + ".CTL", index = stem + ".IDX";
  const unsigned mode = dram::O_MODE(read_only ? dos::OPEN_READ : dos::OPEN_READWRITE);  // as the engine opens it
  for (const std::string* name : {&data, &index}) {
    dos::Handle h = dos::open(name->c_str(), mode);
    if (h <= 0) {
      int err = dos::last_error();
      std::string text = file_error_text(name->c_str(), dos::error_text(err));
      if (name == &index && err == dos::ERR_NOENT) {
        text += "; dram recover " + quoted(stem) + " makes a whole index from the data file";
      }
      return text;
    }
    int32_t length = name == &index ? dos::file_length(h) : 0;
    dos::close(h);
    if (name == &index && dram::TABLE_SIZE(length) == 0) {
      return file_error_text(name->c_str(), ("no whole index (" + std::to_string(length) + " bytes)").c_str()) +
             "; dram check " + quoted(stem) + " names its faults";
    }
  }
  return file_error_text(data.c_str(), "opens now; it would not a moment ago");
}

void explain(const std::string& text) { dos::console_print("%s\n", text.c_str()); }

}  // namespace voran
