// The large host and the floor program of large_host.h. The host's
// databases come from the tests' independent fixture writer; the floor
// program shares nothing with the updater or the engine. It syncs what the
// updater syncs (the rewritten record, the log line), and no more.

#include "bench/large_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "bench/peers.h"
#include "tests/dram/fixture.h"

namespace bench {

namespace {

// The caller of the run, on a host of this many callers.
int target_of(int callers) { return callers > 12345 ? 12345 : callers / 2; }
constexpr size_t SLOT = 6;

std::string caller_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "CALLER A%05d", i);
  return name;
}

std::string area_dir(int a) {
  char name[32];
  std::snprintf(name, sizeof name, "MSG/AREA%04d", a + 1);
  return name;
}

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing_support::write_file(path, text);
}

// ---- The floor program's system calls ----

int open_or_die(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) die("the floor program cannot open " + path);
  return fd;
}

// The whole of a small text file, in one read.
std::string slurp(const std::string& path) {
  static char buf[1 << 16];
  int fd = open_or_die(path, O_RDONLY);
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool set_lock(int fd, short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether the floor program also does what the engine's rules ask of every
// reader: a question about locks held elsewhere before each transfer, and a
// look at the index's name before a search (another node may have swapped
// the index in).
bool g_rules = false;

ssize_t read_at(int fd, void* buf, size_t n, off_t at) {
  if (g_rules) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = static_cast<off_t>(n);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK) return -1;
  }
  return ::pread(fd, buf, n, at);
}

// The record at the first slot of the probe sequence of code that matches
// accepts: its byte position, or -1; walks from home by the step, reading one
// slot and one record at each match.
template <typename Matches>
off_t find_record(const std::string& index, int idx, int dat, size_t recsize, uint16_t code, char* record,
                  Matches matches) {
  struct stat st;
  if (::fstat(idx, &st) != 0) die("the floor program cannot stat an index");
  if (g_rules && ::stat(index.c_str(), &st) != 0) die("the floor program lost an index");
  uint32_t n = static_cast<uint32_t>(st.st_size / SLOT - 1);
  uint32_t step = (code >> 8) % n;
  if (step == 0) step = 1;
  uint32_t p = code % n;
  for (uint32_t i = 0; i < n; ++i, p = (p + step) % n) {
    unsigned char slot[SLOT];
    if (read_at(idx, slot, SLOT, static_cast<off_t>((p + 1) * SLOT)) != static_cast<ssize_t>(SLOT)) break;
    uint16_t ptr = static_cast<uint16_t>(slot[4] | slot[5] << 8);
    if (ptr == 0) break;
    if (static_cast<uint16_t>(slot[2] | slot[3] << 8) != code) continue;
    off_t at = static_cast<off_t>(ptr) * static_cast<off_t>(recsize);
    if (read_at(dat, record, recsize, at) == static_cast<ssize_t>(recsize) && matches(record)) return at;
  }
  return -1;
}

// The host path of a file named by its path under C:, in capitals.
std::string file_at(const std::string& root, bool lower_case, const std::string& path) {
  std::string name = path;
  if (lower_case) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return root + "/" + name;
}

// The caller's name, the first two words of GTUSER.BBS after its level.
std::string caller_on(const std::string& root, bool lower_case) {
  std::string caller = slurp(file_at(root, lower_case, "GT/GTUSER.BBS"));
  return caller.substr(2, caller.find(' ', caller.find(' ', 2) + 1) - 2);
}

// The public areas of GTMDIR.BBS holding a live record of the caller's
// number, under its name's code: in each, the pair opened, the key's slots
// and the record read, with plain reads and no locks (g_rules adding its
// questions).
int areas_holding(const std::string& root, bool lower_case, uint16_t code, uint32_t number) {
  auto on_disk = [&](const std::string& path) { return file_at(root, lower_case, path); };
  std::string gtmdir = slurp(on_disk("GT/GTMDIR.BBS"));
  int count = 0;
  auto holds_number = [&](const char* r) { return std::memcmp(r + dram_fixture::msg::CALLER_NO, &number, 4) == 0; };
  for (size_t at = 0; (at = gtmdir.find("^C:\\MSG\\AREA", at)) != std::string::npos; ++at) {
    std::string dir = "MSG/AREA" + gtmdir.substr(at + 12, 4);
    int idx = open_or_die(on_disk(dir + "/USER_MSG.IDX"), O_RDONLY);
    int dat = open_or_die(on_disk(dir + "/USER_MSG.CTL"), O_RDONLY);
    char msg[dram_fixture::msg::SIZE];
    if (find_record(on_disk(dir + "/USER_MSG.IDX"), idx, dat, dram_fixture::msg::SIZE, code, msg, holds_number) >= 0 &&
        msg[0] == 0) {
      ++count;
    }
    ::close(idx);
    ::close(dat);
  }
  return count;
}

}  // namespace

std::string LargeHost::on_disk(const std::string& path) const { return file_at(root_, shape_.lower_case, path); }

LargeHost::LargeHost(const std::string& root, const HostShape& shape)
    : root_(root), node_(root + "/node"), shape_(shape) {
  std::filesystem::create_directories(node_);
  std::mt19937 random(20261222);
  const int target = target_of(shape.callers);

  dram_fixture::Database users(dram_fixture::user::SIZE, 32117);
  for (int i = 0; i < shape.callers; ++i) {
    dram_fixture::Caller c;
    c.name = caller_name(i);
    c.number = static_cast<uint32_t>(i + 1);
    c.level = i == target || random() % 2 == 0 ? 'T' : 'N';
    c.deleted = i != target && i % 4 == 3 && i / 4 < shape.deleted_callers ? 1 : 0;
    uint16_t number = users.add_user(c);
    if (i == target) caller_record_at_ = number * dram_fixture::user::SIZE;
  }
  std::filesystem::create_directories(root + "/lan");
  write_text(on_disk("LAN/USER.CTL"), users.ctl);
  write_text(on_disk("LAN/USER.IDX"), users.idx);

  std::string gtmdir = "T %PRIVATE The sysop's own area\r\n";
  for (int a = 0; a < shape.public_areas; ++a) {
    dram_fixture::Database area(dram_fixture::msg::SIZE, 2017);
    bool used = a % 10 < shape.areas_used * 10 / shape.public_areas;
    std::vector<bool> taken(static_cast<size_t>(shape.callers), false);
    taken[target] = true;
    for (int r = 0; r < shape.area_records; ++r) {
      int i = static_cast<int>(random() % static_cast<unsigned>(shape.callers));
      if (r == shape.area_records / 2 && used) {
        i = target;
      } else {
        while (taken[static_cast<size_t>(i)]) i = (i + 1) % shape.callers;
        taken[static_cast<size_t>(i)] = true;
      }
      dram_fixture::Caller c;
      c.name = caller_name(i);
      c.number = static_cast<uint32_t>(i + 1);
      area.add_msg(c);
    }
    write_text(on_disk(area_dir(a) + "/USER_MSG.CTL"), area.ctl);
    write_text(on_disk(area_dir(a) + "/USER_MSG.IDX"), area.idx);
    char line[80];
    std::snprintf(line, sizeof line, "~ ^C:\\MSG\\AREA%04d Public area %d\r\n", a + 1, a + 1);
    gtmdir += line;
  }
  write_text(on_disk("GT/GTMDIR.BBS"), gtmdir);
  write_text(on_disk("GT/GT.CNF"), "LR C:\\LAN\r\nLO C:\\GT\\LOGS\r\n");
  write_text(on_disk("GT/GTUSER.BBS"), "T " + caller_name(target) + " ABC 2400,9600 ANSI\r\n");
  write_text(on_disk("GT/VORAN.CTL"), "SYSOP ONE\r\nSYSOP TWO\r\n");
  std::filesystem::create_directories(on_disk("GT/LOGS"));

  argv_[0] = "voran";
  argv_[1] = "/C9";
  argv_[2] = "/ATN";
  argv_[3] = nullptr;
}

void LargeHost::set_level(char level) const {
  int fd = open_or_die(on_disk("LAN/USER.CTL"), O_RDWR);
  if (::pwrite(fd, &level, 1, static_cast<off_t>(caller_record_at_ + dram_fixture::user::PRIVEL)) != 1) {
    die("cannot reset the caller's level");
  }
  ::close(fd);
}

int LargeHost::run_floor(bool rules) const {
  g_rules = rules;
  slurp(on_disk("GT/GT.CNF"));
  std::string caller = slurp(on_disk("GT/GTUSER.BBS"));
  std::string name = caller.substr(2, caller.find(' ', caller.find(' ', 2) + 1) - 2);
  slurp(on_disk("GT/VORAN.CTL"));

  // The start-up test of byte-range locking.
  std::string probe = node_ + "/@@$work$.{x}";
  int fd = open_or_die(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  set_lock(fd, F_WRLCK, 0, 0x7FFFFFFF);
  set_lock(fd, F_UNLCK, 0, 0x7FFFFFFF);
  ::close(fd);
  ::unlink(probe.c_str());

  // The caller's record, and the areas.
  const uint16_t code = dram_fixture::crc16(name);
  const size_t usize = dram_fixture::user::SIZE;
  char record[dram_fixture::user::SIZE];
  auto is_caller = [&](const char* r) { return strncasecmp(r + 1, name.c_str(), 31) == 0; };
  int uidx = open_or_die(on_disk("LAN/USER.IDX"), O_RDWR);
  int udat = open_or_die(on_disk("LAN/USER.CTL"), O_RDWR);
  if (find_record(on_disk("LAN/USER.IDX"), uidx, udat, usize, code, record, is_caller) < 0) {
    die("the floor program lost its caller");
  }
  uint32_t number;
  std::memcpy(&number, record + dram_fixture::user::CALLER_NO, sizeof number);

  int count = areas_holding(root_, shape_.lower_case, code, number);

  // The second pass: under the data file's lock, the record read again and
  // its level moved.
  set_lock(udat, F_WRLCK, 0, static_cast<off_t>(usize));
  off_t at = find_record(on_disk("LAN/USER.IDX"), uidx, udat, usize, code, record, is_caller);
  int moved = count >= 9 && record[dram_fixture::user::PRIVEL] == 'T' ? 1 : 0;
  if (moved == 1) {
    record[dram_fixture::user::PRIVEL] = 'N';
    if (::pwrite(udat, record, usize, at) != static_cast<ssize_t>(usize) || ::fdatasync(udat) != 0) {
      die("the floor program cannot write");
    }
  }
  set_lock(udat, F_UNLCK, 0, static_cast<off_t>(usize));
  ::close(uidx);
  ::close(udat);

  if (moved == 1) {
    char date[16], line[128];
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%m-%d-%y", &local);
    int n = std::snprintf(line, sizeof line, "\n%s %-20s T->N  Public Areas Accessed:%3d   Trigger:%3d", date,
                          name.c_str(), count, 9);
    // The updater creates the log with the name as it spells it.
    int log = open_or_die(on_disk("GT/LOGS") + "/VORAN.LOG", O_WRONLY | O_APPEND | O_CREAT);
    set_lock(log, F_WRLCK, 0, 0x7FFFFFFF);
    if (::write(log, line, static_cast<size_t>(n)) != n || ::fdatasync(log) != 0) die("the floor program cannot log");
    set_lock(log, F_UNLCK, 0, 0x7FFFFFFF);
    ::close(log);
  }
  return moved;
}

int LargeHost::least_census() const { return least_census_at(root_, shape_.lower_case); }

int least_census_at(const std::string& root, bool lower_case) {
  auto on_disk = [&](const std::string& path) { return file_at(root, lower_case, path); };
  g_rules = false;
  std::string name = caller_on(root, lower_case);
  const uint16_t code = dram_fixture::crc16(name);
  char record[dram_fixture::user::SIZE];
  auto is_caller = [&](const char* r) { return strncasecmp(r + 1, name.c_str(), 31) == 0; };
  int uidx = open_or_die(on_disk("LAN/USER.IDX"), O_RDONLY);
  int udat = open_or_die(on_disk("LAN/USER.CTL"), O_RDONLY);
  if (find_record(on_disk("LAN/USER.IDX"), uidx, udat, dram_fixture::user::SIZE, code, record, is_caller) < 0) {
    die("the least census lost its caller");
  }
  ::close(uidx);
  ::close(udat);
  uint32_t number;
  std::memcpy(&number, record + dram_fixture::user::CALLER_NO, sizeof number);
  return areas_holding(root, lower_case, code, number);
}

}  // namespace bench
