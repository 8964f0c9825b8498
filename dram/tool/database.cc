// Base paths, host drives and the tool's control blocks.

#include "dram/tool/database.h"

#include <cstring>

namespace dram_tool {

namespace {

// Turns a base path into a Target, gives host directories drive letters the engine can use, and
// wraps the engine's control block and locks in objects that undo themselves. name_database fills
// the Target, Block copies it into a control block, and DataLock and for_each_record work on that
// block once it is open. HostDrives and LockWaiter replace process-wide state and put the former
// value back, so nested ones must end in reverse order.
constexpr char kDriveVar[] = "DOS_DRIVE_";
constexpr size_t kMaxBaseName = 8;
static_assert(kMaxBaseName < sizeof(dram::DRAM::DRAM_FNAME));

bool ends_with_extension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = upper(name.substr(name.size() - 4));
  return ext == ".CTL" || ext == ".IDX";
}

}  // namespace

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The base class takes the current Env before set_env replaces it, so calls passed on reach the
// former Env and not this object again.
HostDrives::HostDrives() : dos::EnvWrapper(dos::env()), previous_(dos::set_env(this)) {}

HostDrives::~HostDrives() { dos::set_env(previous_); }

void HostDrives::map(char letter, const std::string& dir) { mapped_[letter - 'A'] = dir; }

char HostDrives::map_free(const std::string& dir) {
  for (char letter = 'Z'; letter >= 'A'; --letter) {
    std::string var = std::string(kDriveVar) + letter;
    // Drives mapped here are seen in mapped_, those of the environment through target(); a letter
    // known to either is passed over, so no existing mapping is hidden.
    if (!mapped_[letter - 'A'].empty() || target()->getenv(var.c_str()) != nullptr) continue;
    map(letter, dir);
    return letter;
  }
  return 0;
}

const char* HostDrives::getenv(const char* name) {
  // sizeof counts the closing NUL, so the prefix is 10 characters and name[10] is the letter; the
  // NUL required after it leaves longer names to the wrapped Env.
  size_t prefix = sizeof kDriveVar - 1;
  if (std::strncmp(name, kDriveVar, prefix) == 0 && name[prefix] >= 'A' && name[prefix] <= 'Z' &&
      name[prefix + 1] == '\0' && !mapped_[name[prefix] - 'A'].empty()) {
    return mapped_[name[prefix] - 'A'].c_str();
  }
  return target()->getenv(name);
}

bool HostDrives::refused() const {
  if (!read_only_) return false;
  dos::set_error(dos::ERR_ACCES);
  return true;
}

dos::Handle HostDrives::open(const char* path, unsigned flags, unsigned perm) {
  if (read_only_) {
    // Flags that would create or change the file fail the open; a plain request for writing is
    // lowered to reading instead, so code that opens for both still gets its handle.
    if ((flags & (dos::OPEN_CREATE | dos::OPEN_TRUNC | dos::OPEN_APPEND)) != 0 && refused()) return -1;
    flags &= ~dos::OPEN_ACCESS_MASK;  // OPEN_READ
  }
  return target()->open(path, flags, perm);
}

int32_t HostDrives::write(dos::Handle h, const void* buf, uint32_t count) {
  return refused() ? -1 : target()->write(h, buf, count);
}

int HostDrives::remove(const char* path) { return refused() ? -1 : target()->remove(path); }

int HostDrives::rename(const char* from, const char* to) { return refused() ? -1 : target()->rename(from, to); }

int HostDrives::make_dir(const char* path) { return refused() ? -1 : target()->make_dir(path); }

namespace {
LockWaiter* waiter_in_force = nullptr;
}  // namespace

LockWaiter::LockWaiter(int retries) : outer_(waiter_in_force) {
  dram::LockWait wait;
  wait.retries = retries;
  wait.on_refused = on_refused;
  wait.context = this;
  // The callback gets this object's address as its context, so the previous wait has to be back in
  // force before the object goes.
  previous_ = dram::set_lock_wait(wait);
  waiter_in_force = this;
}

LockWaiter::~LockWaiter() {
  dram::set_lock_wait(previous_);
  waiter_in_force = outer_;
}

void LockWaiter::on_refused(void* context, const char* file, uint32_t waited_ms) {
  auto* self = static_cast<LockWaiter*>(context);
  self->refused_file_ = file;
  self->waited_ms_ = waited_ms;
  // The insert comes second, so a file counts as told only once its wait has passed a second;
  // later calls for it then stay silent.
  if (waited_ms > 1000 && self->told_.insert(file).second) {
    std::string line = std::string("waiting: ") + file + " is locked by another process\n";
    dos::env()->write_console(line.data(), line.size());
  }
}

std::string LockWaiter::busy_cause() {
  const LockWaiter* w = waiter_in_force;
  if (w == nullptr || w->refused_file_.empty()) return "the system refused the engine's lock";
  // Milliseconds are rounded to the nearest second: 9600 gives (9600 + 500) / 1000 = 10.
  std::string waited = w->waited_ms_ == 0 ? "did not wait"
                                          : "waited " + std::to_string((w->waited_ms_ + 500) / 1000) + " s";
  return w->refused_file_ + " is locked by another process (" + waited + ")";
}

std::string file_of(const Target& target, const char* extension) {
  std::string sep = target.path.empty() || target.path.back() == '\\' ? "" : "\\";
  return target.path + sep + target.fname + extension;
}

std::string shown_file(const Target& target, const char* extension) {
  std::string base = target.shown;
  if (ends_with_extension(base)) base.resize(base.size() - 4);
  return base + extension;
}

bool dos_path_of(HostDrives* drives, const std::string& name, std::string* path, std::string* error) {
  if (name.empty() || name[0] != '/') {
    *path = name;
    return true;
  }
  size_t slash = name.rfind('/');
  // A slash at index 0 means the root, which the cut would leave empty. With Z free,
  // /srv/out/a.csv maps Z to /srv/out and becomes Z:\a.csv.
  char letter = drives->map_free(slash == 0 ? "/" : name.substr(0, slash));
  if (letter == 0) {
    *error = "no drive letter is left to reach " + name + " by";
    return false;
  }
  *path = std::string(1, letter) + ":\\" + name.substr(slash + 1);
  return true;
}

bool name_database(HostDrives* drives, const std::string& base, const std::string& kind, Target* target,
                   std::string* error) {
  target->shown = base;
  std::string dir, name;
  if (!base.empty() && base[0] == '/') {
    size_t slash = base.rfind('/');
    name = base.substr(slash + 1);
    char letter = drives->map_free(slash == 0 ? "/" : base.substr(0, slash));
    if (letter == 0) {
      *error = "no drive letter is left to reach " + base + " by";
      return false;
    }
    dir = std::string(1, letter) + ":\\";
  } else {
    size_t cut = base.find_last_of("\\/:");
    if (cut == std::string::npos) {
      name = base;
    } else {
      dir = base.substr(0, cut + 1);
      name = base.substr(cut + 1);
    }
  }
  // Dropped before the length check, so USER_MSG.IDX, 12 characters, passes as the 8 of USER_MSG.
  if (ends_with_extension(name)) name.resize(name.size() - 4);
  if (name.empty()) {
    *error = "no base name in " + base;
    return false;
  }
  // The host's DOS nodes reach a file by a name of 8 characters at most
  // before its extension.
  if (name.size() > kMaxBaseName) {
    *error = "the base name " + name + " of " + base + " has " + std::to_string(name.size()) +
             " characters: a database's name takes at most " + std::to_string(kMaxBaseName) +
             ", as DOS file names do";
    return false;
  }
  // The >= keeps a byte for the NUL that Block's strcpy adds.
  if (dir.size() >= sizeof(dram::DRAM::DRAM_PATH)) {
    *error = "the directory of " + base + " is longer than the engine takes (" +
             std::to_string(sizeof(dram::DRAM::DRAM_PATH) - 1) + " characters)";
    return false;
  }
  target->path = dir;
  target->fname = upper(name);  // a new file gets its name as DOS gives it
  if (kind == "user") {
    target->kind = Kind::kUser;
  } else if (kind == "msg") {
    target->kind = Kind::kMsg;
  } else if (!kind.empty()) {
    *error = "unknown kind " + kind + " (user or msg)";
    return false;
  } else if (target->fname == "USER") {
    target->kind = Kind::kUser;
  } else if (target->fname == "USER_MSG") {
    target->kind = Kind::kMsg;
  } else {
    *error = "cannot tell the kind of " + base + " from its name: give --kind user or --kind msg";
    return false;
  }
  return true;
}

// A failed allocation leaves b_ null, so allocated() has to be checked before record() or
// record_size(), which dereference it. The copies below rely on name_database having limited both
// strings to their buffers.
Block::Block(const Target& target) : b_(dram::ALLOCATE_FCB()) {
  if (b_ == nullptr) return;
  bool user = target.kind == Kind::kUser;
  b_->RECORD_LOCKING = 1;
  b_->DAT_RECSIZE = user ? sizeof(dram::USER_RECORD) : sizeof(dram::USER_MSG_RECORD);
  b_->DAT_KEYPOS = user ? offsetof(dram::USER_RECORD, USER_NAME) : offsetof(dram::USER_MSG_RECORD, USER_MSG_CALLER_NO);
  b_->DAT_KEYTYPE = user ? dram::KEY_USER : dram::KEY_USER_MSG;
  std::strcpy(b_->DRAM_PATH, target.path.c_str());
  std::strcpy(b_->DRAM_FNAME, target.fname.c_str());
}

uint8_t* Block::record() const {
  if (b_->DAT_KEYTYPE == dram::KEY_USER) return reinterpret_cast<uint8_t*>(b_->USER_REC);
  return reinterpret_cast<uint8_t*>(b_->USER_MSG_REC);
}

Block::~Block() {
  if (b_ == nullptr) return;
  // A nonzero DRAM_STATUS marks an open block, which must be closed before its memory is released.
  if (b_->DRAM_STATUS != 0) dram::DRAM(dram::DRAM_CODE_CLOSE, b_);
  dram::RELEASE_FCB(b_);
}

// b is kept by reference and must outlive this object. A refusal is only recorded, so status() has
// to be checked before relying on the lock.
DataLock::DataLock(Block& b)
    : b_(b), status_(dram::LOCK_DAT(b.get(), 0, static_cast<dram::LONGINTEGER>(b->DAT_RECSIZE))) {}

DataLock::~DataLock() {
  if (status_ == 0) dram::UNLOCK_DAT(b_.get());
}

bool for_each_record(Block& b, const std::function<void(uint32_t, const uint8_t*)>& visit) {
  const int16_t size = b->DAT_RECSIZE;
  uint8_t record[sizeof(dram::USER_RECORD)];  // the larger of the two kinds
  // Record n lies at n * size, so the seek passes over slot 0 and reading starts at record 1.
  // visit must leave the data handle's position alone, since each read goes on from the last.
  if (dram::SEEKFILE(b->DAT_HANDLE, static_cast<dram::LONGINTEGER>(size), 0) != 0) return false;
  for (uint32_t number = 1;; ++number) {
    int16_t got = dram::READFILE(b->DAT_HANDLE, record, size);
    // A short read, 0 at the end or part of a record, ends the scan as success; a negative count
    // is an error.
    if (got != size) return got >= 0;
    visit(number, record);
  }
}

}  // namespace dram_tool
