// dram import of many callers into an empty pair, beside a second process
// that keeps reading the pair as a node does: how long the import takes, and
// how long the reader ever found the database's token (the data file's
// first record) locked at a stretch, and waited for a read.
//
//   build/bin/import_bench [CALLERS] [DIR]    (24,000 callers; a local temporary directory)
//
// The reader asks about the token's lock every millisecond (a question, not
// a lock: it takes nothing from the import), and between those makes keyed
// reads through the engine with its locks and its own lock wait.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dram/dram.h"
#include "dram/tool/tool.h"
#include "tests/support/fake_env.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// What the reader saw.
struct Seen {
  double longest_held_ms = 0;
  double longest_read_ms = 0;
  long polls = 0;
  long reads = 0;
  long busy = 0;
};

bool token_locked(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = static_cast<off_t>(sizeof(dram::USER_RECORD));
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Keyed reads through the engine, about one every 20 ms, until stopped.
void keyed_reads(struct dram::DRAM* b, const std::atomic<bool>& stopped, Seen* seen) {
  for (long i = 0; !stopped; ++i) {
    std::snprintf(b->STRING_KEY, sizeof b->STRING_KEY, "IMPORT CALLER %05ld", i % 1000);
    Clock::time_point start = Clock::now();
    int16_t status = dram::DRAM(dram::DRAM_CODE_READ, b);
    seen->longest_read_ms = std::max(seen->longest_read_ms, ms_since(start));
    ++seen->reads;
    if (status == dram::DRAM_BUSY) ++seen->busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Looks at the token every millisecond, and reads in a thread of its own,
// until told to stop by a byte on stop; writes what it saw to out. The
// looks see the reads' own locks too, which last microseconds.
void reader(const std::string& dir, int stop, int out) {
  Seen seen;
  int ctl = ::open((dir + "/USER.CTL").c_str(), O_RDONLY | O_CLOEXEC);
  struct dram::DRAM* b = dram::ALLOCATE_FCB();
  b->RECORD_LOCKING = 1;
  b->DAT_RECSIZE = sizeof(dram::USER_RECORD);
  b->DAT_KEYPOS = 1;
  b->DAT_KEYTYPE = dram::KEY_USER;
  std::strcpy(b->DRAM_PATH, "B:");
  std::strcpy(b->DRAM_FNAME, "USER");
  if (ctl < 0 || dram::DRAM(dram::DRAM_CODE_OPEN, b) != 0) ::_exit(1);
  std::atomic<bool> stopped{false};
  std::thread reads(keyed_reads, b, std::cref(stopped), &seen);
  ::fcntl(stop, F_SETFL, O_NONBLOCK);
  Clock::time_point held_since{};
  for (char byte; ::read(stop, &byte, 1) != 1;) {
    bool held = token_locked(ctl);
    ++seen.polls;
    if (held && held_since == Clock::time_point{}) held_since = Clock::now();
    if (!held && held_since != Clock::time_point{}) {
      seen.longest_held_ms = std::max(seen.longest_held_ms, ms_since(held_since));
      held_since = Clock::time_point{};
    }
    ::usleep(1000);
  }
  stopped = true;
  reads.join();
  ssize_t ignored = ::write(out, &seen, sizeof seen);
  (void)ignored;
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int callers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 24000;
  testing_support::TempDir temp;
  std::string dir = argc > 2 ? argv[2] : temp.path();
  ::setenv("DOS_DRIVE_B", dir.c_str(), 1);
  std::string lines;
  for (int i = 0; i < callers; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "{\"name\":\"IMPORT CALLER %05d\",\"number\":%d,\"level\":\"T\"}\n", i, i + 1);
    lines += line;
  }
  testing_support::write_file(dir + "/CALLERS.JSONL", lines);
  for (const char* ext : {".CTL", ".IDX", ".BAK", ".NDX"}) ::unlink((dir + "/USER" + ext).c_str());
  const char* create[] = {"dram", "create", "B:\\USER"};
  if (dram_tool::tool_main(3, create) != 0) return 1;

  int stop[2], out[2];
  if (::pipe(stop) != 0 || ::pipe(out) != 0) return 1;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) reader(dir, stop[0], out[1]);
  ::usleep(100000);  // the reader under way
  const char* import[] = {"dram", "import", "B:\\USER", "B:\\CALLERS.JSONL"};
  Clock::time_point start = Clock::now();
  int status = dram_tool::tool_main(4, import);
  double import_ms = ms_since(start);
  ::usleep(100000);
  ssize_t ignored = ::write(stop[1], "x", 1);
  (void)ignored;
  Seen seen;
  bool got = ::read(out[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::waitpid(pid, nullptr, 0);
  if (status != 0 || !got) {
    std::fprintf(stderr, "import_bench: the import (%d) or the reader failed\n", status);
    return 1;
  }
  std::printf("import of %d callers into an empty pair: %.0f ms\n", callers, import_ms);
  std::printf("the reader beside it: the token locked at most %.0f ms at a stretch (%ld looks);\n"
              "  %ld keyed reads, the longest %.0f ms, %ld busy\n",
              seen.longest_held_ms, seen.polls, seen.reads, seen.longest_read_ms, seen.busy);
  return 0;
}
