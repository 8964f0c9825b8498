// The DOS services on Windows: the system calls under the common part
// (dos_common.h), which keeps the path rules, the handle table and the
// sharing rules.
//
// A DOS path is a host path here: C:\GT is C:\GT, unless DOS_DRIVE_C maps
// the letter elsewhere. Host paths are texts in the ANSI code page, as the
// program's arguments and environment are, handed to the wide calls (and
// names from a listing back). Files are opened sharing reading, writing and
// deleting with every other opener, as DOS's deny-none mode does; a Handle
// is a slot of this file's table of Windows handles, 5 or above. Every
// transfer names its offset (the DOS file position is the common table's).
//
// Locks are LockFileEx's, which belong to the handle that took them, as
// DOS's do. Windows refuses an exclusive lock over one the same handle
// holds, and unlocks only a range exactly as it was locked; so each handle
// keeps the pieces it locked, a lock takes only the parts of its range the
// handle does not hold yet, and an unlock releases each piece it touches and
// takes the rest of that piece again at once: a re-lock and a part-unlock
// then do what they do on Linux. (The product only ever unlocks what it
// locked; the retake after a part-unlock is one call, which another process
// could beat, and is then reported as refused.) Windows refuses a transfer
// over another handle's locked range by itself, but Wine does not, so a
// transfer first probes the parts of its range the handle does not hold, by
// taking and dropping a lock there, as the Linux layer asks its kernel.

#include "dos/dos.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos_common.h"
#include "dos/shared_fs.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dos::internal {

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// The information class FileRenameInfoEx (22), which mingw's headers leave
// out: their version test for it never holds.
const auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The Windows side of a Handle.
struct NativeFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD access = 0;  // GENERIC_READ, GENERIC_WRITE or both
  Ranges pieces;     // [first, second) as LockFileEx locked them
};

std::vector<NativeFile> g_native;  // by Handle

// The number of a Windows error, for last_error().
int error_of(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return ERR_NONE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return ERR_NOENT;
    case ERROR_INVALID_HANDLE: return ERR_BADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ERR_NOMEM;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ERR_ACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return ERR_EXIST;
    case ERROR_DIRECTORY: return ERR_NOTDIR;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK: return ERR_INVAL;
    case ERROR_TOO_MANY_OPEN_FILES: return ERR_MFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ERR_NOSPC;
    case ERROR_LOCK_VIOLATION: return ERR_LOCKED;
    case ERROR_CANT_RESOLVE_FILENAME: return ERR_LOOP;
    default: return ERR_IO;
  }
}

// Records the thread's last Windows error; returns -1 for the caller to pass on.
int fail_windows() { return fail_with(error_of(::GetLastError())); }

// A host path for the Windows calls: "" is the current directory.
std::wstring host_wide(const std::string& host) { return wide(host.empty() ? std::string(".") : host); }

// Whether a host path lies on a drive of this machine: a file on another
// is judged by its server, with its share's rights, which only an open asks.
bool on_local_drive(const std::wstring& host) {
  if (host.size() < 3 || host[1] != L':') return false;  // a UNC path, or relative
  const wchar_t root[] = {host[0], L':', L'\\', L'\0'};
  UINT type = ::GetDriveTypeW(root);
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

// Whether the file's ACL grants this process's token reading and writing,
// as an open for both would ask.
bool acl_grants_writing(const std::wstring& host) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  ::GetFileSecurityW(host.c_str(), parts, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<BYTE> descriptor(needed);
  if (!::GetFileSecurityW(host.c_str(), parts, descriptor.data(), needed, &needed)) return false;
  HANDLE process_token = nullptr;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token)) return false;
  BOOL duplicated = ::DuplicateToken(process_token, SecurityImpersonation, &token);
  ::CloseHandle(process_token);
  if (!duplicated) return false;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD wanted = GENERIC_READ | GENERIC_WRITE;
  ::MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges;
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  BOOL asked = ::AccessCheck(descriptor.data(), token, wanted, &mapping, &privileges, &privileges_size, &granted,
                             &allowed);
  ::CloseHandle(token);
  return asked && allowed;
}

NativeFile* native_of(Handle h) {
  size_t i = static_cast<size_t>(h);
  if (h < FIRST_HANDLE || i >= g_native.size() || g_native[i].file == INVALID_HANDLE_VALUE) {
    fail_with(ERR_BADF);
    return nullptr;
  }
  return &g_native[i];
}

// The lowest free Handle for a Windows handle, or -1 (ERR_MFILE).
int take_native(HANDLE file, DWORD access) {
  size_t i = FIRST_HANDLE;
  while (i < g_native.size() && g_native[i].file != INVALID_HANDLE_VALUE) ++i;
  if (i > INT16_MAX) return fail_with(ERR_MFILE);
  if (i >= g_native.size()) g_native.resize(i + 1);
  g_native[i] = NativeFile{file, access, {}};
  return static_cast<int>(i);
}

OVERLAPPED at_offset(int64_t offset) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

// One LockFileEx or UnlockFileEx over [start, end), never waiting.
bool lock_piece(HANDLE file, int64_t start, int64_t end, bool exclusive) {
  OVERLAPPED ov = at_offset(start);
  uint64_t length = static_cast<uint64_t>(end - start);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(file, flags, 0, static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
                      &ov) != 0;
}

bool unlock_piece(HANDLE file, int64_t start, int64_t end) {
  OVERLAPPED ov = at_offset(start);
  uint64_t length = static_cast<uint64_t>(end - start);
  return ::UnlockFileEx(file, 0, static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32), &ov) !=
         0;
}

// The parts of [start, end) that no range of held covers.
Ranges gaps_in(const Ranges& held, int64_t start, int64_t end) {
  Ranges gaps{{start, end}};
  for (const auto& r : held) {
    Ranges rest;
    for (const auto& g : gaps) {
      if (r.second <= g.first || g.second <= r.first) {
        rest.push_back(g);
        continue;
      }
      if (g.first < r.first) rest.emplace_back(g.first, r.first);
      if (r.second < g.second) rest.emplace_back(r.second, g.second);
    }
    gaps = std::move(rest);
  }
  return gaps;
}

// Records a lock refusal (ERR_LOCKED) or the Windows error; returns -1.
int fail_lock() {
  DWORD e = ::GetLastError();
  return fail_with(e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION ? ERR_LOCKED : error_of(e));
}

// Takes [start, end) through h, piece by piece where it holds none yet; on
// a refusal the pieces this call took are dropped again. 0, or -1.
int take_lock(NativeFile& n, int64_t start, int64_t end, bool exclusive) {
  Ranges taken;
  for (const auto& g : gaps_in(n.pieces, start, end)) {
    if (!lock_piece(n.file, g.first, g.second, exclusive)) {
      int r = fail_lock();
      for (const auto& t : taken) unlock_piece(n.file, t.first, t.second);
      return r;
    }
    taken.push_back(g);
  }
  n.pieces.insert(n.pieces.end(), taken.begin(), taken.end());
  return 0;
}

// Releases [start, end): every piece it touches goes, and what of the piece
// lies outside the range is taken again. 0, or -1.
int drop_lock(NativeFile& n, int64_t start, int64_t end, bool exclusive) {
  Ranges kept;
  int result = 0;
  for (const auto& p : n.pieces) {
    if (p.second <= start || end <= p.first) {
      kept.push_back(p);
      continue;
    }
    if (!unlock_piece(n.file, p.first, p.second)) result = fail_windows();
    for (const auto& rest : {std::make_pair(p.first, start), std::make_pair(end, p.second)}) {
      if (rest.first >= rest.second) continue;
      if (lock_piece(n.file, rest.first, rest.second, exclusive)) {
        kept.push_back(rest);
      } else {
        result = fail_lock();
      }
    }
  }
  n.pieces = std::move(kept);
  return result;
}

// The identity and size of an open Windows file.
bool file_info(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) { return ::GetFileInformationByHandle(file, &info) != 0; }

uint64_t file_index(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

int64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

bool is_directory(const std::string& host) {
  DWORD a = ::GetFileAttributesW(host_wide(host).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens a host path only to learn what it names; INVALID_HANDLE_VALUE with
// the Windows error set when it names nothing.
HANDLE open_to_look(const std::string& host) {
  return ::CreateFileW(host_wide(host).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The error that stopped the write, or ERR_NONE when all was written.
int write_all(DWORD which, const char* data, size_t n) {
  HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return n == 0 ? ERR_NONE : ERR_BADF;
  while (n > 0) {
    DWORD chunk = n > 0x10000 ? 0x10000 : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!::WriteFile(out, data, chunk, &done, nullptr)) return error_of(::GetLastError());
    if (done == 0) return ERR_IO;
    data += done;
    n -= done;
  }
  return ERR_NONE;
}

bool is_console(DWORD which) {
  DWORD mode;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// A name beside host for a file on its way out, unique to this process and
// call: "USER.BAK" -> "USER.BAK.~removed-1a2b-3". No name the product opens
// has such an extension, nor a second dot.
std::string name_aside(const std::string& host, const char* why) {
  static unsigned count = 0;
  char tail[64];
  std::snprintf(tail, sizeof tail, ".~%s-%lx-%u", why, static_cast<unsigned long>(::GetCurrentProcessId()), ++count);
  std::string aside = host;
  aside.append(tail);
  return aside;
}

// What SetFileInformationByHandle takes to rename a handle's file to the
// full path of host: FILE_RENAME_INFO, its first word set to first
// (ReplaceIfExists, or the flags FileRenameInfoEx reads in its place), and
// the name after it. Empty when the path cannot be made full.
std::vector<char> rename_info(const std::string& host, DWORD first) {
  std::wstring target = host_wide(host);
  DWORD full = ::GetFullPathNameW(target.c_str(), 0, nullptr, nullptr);
  if (full == 0) return {};
  std::wstring name(full, L'\0');
  full = ::GetFullPathNameW(target.c_str(), full, name.data(), nullptr);
  if (full == 0) return {};
  name.resize(full);
  std::vector<char> info(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
  std::memcpy(info.data(), &first, sizeof first);
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.data(), rename->FileNameLength);
  return info;
}

// Renames the file open through file (with DELETE access) to a name of
// name_aside, never over an existing file. True when it took one.
bool rename_aside(HANDLE file, const std::string& host) {
  for (int tries = 0; tries < 8; ++tries) {
    std::vector<char> info = rename_info(name_aside(host, "removed"), FALSE);
    if (info.empty()) return false;
    if (::SetFileInformationByHandle(file, FileRenameInfo, info.data(), static_cast<DWORD>(info.size()))) return true;
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// Deletes a file so that its name is free at once, as on Linux, though
// other handles keep it open: Windows keeps the name of a file deleted
// while it is open until its last handle closes, so the file is renamed
// aside first, through a handle that deletes it when closed. A kill at
// any step leaves the file deleted (the system closes that handle), under
// one of its names until the last other handle closes; only a power cut
// between the rename and the close can leave a file of the aside name,
// which nothing opens. Where the rename is refused, the file is deleted
// under its own name, as before. False with the Windows error set.
bool delete_now(const std::string& host) {
  HANDLE file = ::CreateFileW(host_wide(host).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  rename_aside(file, host);
  return ::CloseHandle(file) != 0;
}

class WindowsEnv final : public SystemEnv {
 public:
  Handle open(const char* path, unsigned flags, unsigned perm) override {
    DWORD access;
    switch (flags & OPEN_ACCESS_MASK) {
      case OPEN_READ: access = GENERIC_READ; break;
      case OPEN_WRITE: access = GENERIC_WRITE; break;
      case OPEN_READWRITE: access = GENERIC_READ | GENERIC_WRITE; break;
      default: return static_cast<Handle>(fail_with(ERR_INVAL));
    }
    Resolved opened;
    HANDLE file = create_file(path, flags, perm, access, opened);
    if (file == INVALID_HANDLE_VALUE) return static_cast<Handle>(-1);
    BY_HANDLE_FILE_INFORMATION info;
    int err = unfit(file, flags, info);
    int slot = err == ERR_NONE ? take_native(file, access) : -1;
    if (err == ERR_NONE && slot < 0) err = last_error();
    if (err != ERR_NONE) {
      ::CloseHandle(file);
      return static_cast<Handle>(fail_with(err));
    }
    Handle h = static_cast<Handle>(slot);
    shared_fs::opened(h, opened.host.c_str(), info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    // Emptying a file destroys every byte of it, so like a write it is
    // refused while another handle holds a lock anywhere in the file.
    if ((flags & OPEN_TRUNC) && (locked_elsewhere(h, 0, 0) || cut(file, 0) != 0)) {
      err = last_error();
      shared_fs::closing(h);
      release(h);
      return static_cast<Handle>(fail_with(err));
    }
    note_open(h, flags, path, opened.host, info.dwVolumeSerialNumber, file_index(info));
    return h;
  }

  int close(Handle h) override {
    NativeFile* n = native_of(h);
    if (n == nullptr) return -1;
    forget_file(h);
    int sent = shared_fs::closing(h);
    return release(h) != 0 ? -1 : sent;
  }

  int remove(const char* path) override {
    int r = on_host_path(path, Lookup::Taken, [](const Resolved& p) {
      if (!delete_now(p.host)) return -1;
      forget_listing(parent_of(p.host));
      return 0;
    });
    return r == 0 ? 0 : -1;
  }

  // Like DOS, a rename never replaces an existing file.
  int rename(const char* from, const char* to) override { return move(from, to, 0); }

  bool file_exists(const char* path) override {
    DWORD a = INVALID_FILE_ATTRIBUTES;
    int r = on_host_path(path, Lookup::Taken, [&](const Resolved& p) {
      a = ::GetFileAttributesW(host_wide(p.host).c_str());
      return a == INVALID_FILE_ATTRIBUTES ? -1 : 0;
    });
    return r == 0 && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  // By the read-only attribute and the ACL, on a drive of this machine.
  bool write_permitted(const char* path) override {
    std::wstring host;
    DWORD a = INVALID_FILE_ATTRIBUTES;
    int r = on_host_path(path, Lookup::Taken, [&](const Resolved& p) {
      host = host_wide(p.host);
      a = ::GetFileAttributesW(host.c_str());
      return a == INVALID_FILE_ATTRIBUTES ? -1 : 0;
    });
    if (r != 0 || (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
    return on_local_drive(host) && acl_grants_writing(host);
  }

  int32_t named_length(Handle h, const char* path) override {
    OpenFile* f = open_file(h);
    if (f == nullptr) return -1;
    BY_HANDLE_FILE_INFORMATION named;
    std::string named_host;
    int r = on_host_path(path, Lookup::Taken, [&](const Resolved& p) {
      named_host = p.host;
      HANDLE look = open_to_look(p.host);
      if (look == INVALID_HANDLE_VALUE) return -1;
      bool known = file_info(look, named);
      DWORD e = ::GetLastError();
      ::CloseHandle(look);
      ::SetLastError(e);
      return known ? 0 : -1;
    });
    if (r != 0) return -1;
    return length_if_same(h, *f, named_host, named.dwVolumeSerialNumber, file_index(named), file_size(named));
  }

  int make_dir(const char* path) override {
    int r = on_host_path(path, Lookup::Looked_up, [](const Resolved& p) {
      if (!::CreateDirectoryW(host_wide(p.host).c_str(), nullptr)) return -1;
      forget_listing(parent_of(p.host));
      return 0;
    });
    return r == 0 ? 0 : -1;
  }

  // NTFS writes a directory's entries through its journal, and Windows has
  // no call that syncs a directory: there is nothing more to give.
  int sync_dir(const char* path) override {
    std::string host;
    return host_path(path, host) ? 0 : -1;
  }

  int link(const char* from, const char* to) override {
    return on_host_paths(from, to, [](const std::string& source, const std::string& target) {
      if (!::CreateHardLinkW(host_wide(target).c_str(), host_wide(source).c_str(), nullptr)) return -1;
      forget_listing(parent_of(target));
      return 0;
    });
  }

  // The name is replaced in one step, never left without a file. Windows 10
  // (1809 and later, on NTFS) renames with POSIX semantics, over a file that
  // other handles have open (they keep the old file); where that is refused
  // (older systems, other file systems, Wine), MoveFileExW, which is refused
  // (ERR_ACCES) while any handle has the file it would replace open, and
  // then the old file keeps the name. Where only this process's own
  // handles have it open, they step aside for the move
  // (move_past_own_handles).
  int replace(const char* from, const char* to) override {
    Resolved target;
    if (!resolve(to, Lookup::Looked_up, target)) return -1;
    Resolved source;
    if (resolve(from, Lookup::Looked_up, source) && posix_rename(source.host, target.host)) {
      forget_listing(parent_of(source.host));
      forget_listing(parent_of(target.host));
      return 0;
    }
    if (move(from, to, MOVEFILE_REPLACE_EXISTING) == 0) return 0;
    if (last_error() != ERR_ACCES) return -1;
    std::vector<size_t> own;
    if (!unlocked_own_handles(target.host, own)) return -1;
    return move_past_own_handles(from, to, target.host, own);
  }

  int set_length(Handle h, int32_t length) override {
    NativeFile* n = native_of(h);
    if (n == nullptr) return -1;
    // A negative length, or a handle not open for writing, as on Linux.
    if (length < 0 || (n->access & GENERIC_WRITE) == 0) return fail_with(ERR_INVAL);
    // Cutting destroys bytes, so it is refused like a write over them.
    if (locked_elsewhere(h, length, 0)) return -1;
    if (cut(n->file, length) != 0) return -1;
    shared_fs::wrote(h);
    return 0;
  }

  // The console takes the terminal's sequences once asked to.
  void clear_screen() override {
    static const char clear[] = "\033[2J\033[H";
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (!::GetConsoleMode(out, &mode)) return;
    ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    write_all(STD_OUTPUT_HANDLE, clear, sizeof clear - 1);
  }
  bool console_is_terminal() override { return is_console(STD_ERROR_HANDLE); }

 private:
  // CreateFileW on the host path of a DOS path, sharing everything;
  // INVALID_HANDLE_VALUE with the error set when it fails.
  static HANDLE create_file(const char* path, unsigned flags, unsigned perm, DWORD access, Resolved& opened) {
    DWORD disposition = (flags & OPEN_CREATE) == 0 ? OPEN_EXISTING : (flags & OPEN_EXCL) ? CREATE_NEW : OPEN_ALWAYS;
    DWORD attributes = (perm & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    if (flags & OPEN_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = INVALID_HANDLE_VALUE;
    Lookup how = (flags & OPEN_CREATE) ? Lookup::Looked_up : Lookup::Taken;
    int r = on_host_path(path, how, [&](const Resolved& p) {
      opened = p;
      file = ::CreateFileW(host_wide(p.host).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, attributes, nullptr);
      return file == INVALID_HANDLE_VALUE ? -1 : 0;
    });
    if (r < 0) {
      // Windows refuses to open a directory as a file as it refuses a
      // file it may not open.
      if (last_error() == ERR_ACCES && is_directory(opened.host)) fail_with(ERR_ISDIR);
      return INVALID_HANDLE_VALUE;
    }
    if ((flags & OPEN_CREATE) && opened.new_name) forget_listing(parent_of(opened.host));
    return file;
  }

  // Why a file just opened is not to be given a handle (ERR_NONE when it
  // is), with what Windows says of it in info.
  static int unfit(HANDLE file, unsigned flags, BY_HANDLE_FILE_INFORMATION& info) {
    // A device name (NUL, CON, AUX, COM1, ...) in any directory is the
    // device, no file: refused.
    if (::GetFileType(file) != FILE_TYPE_DISK) return ERR_INVAL;
    if (!file_info(file, info)) return error_of(::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERR_ISDIR;  // DOS opens no directory as a file
    if ((flags & OPEN_NOFOLLOW) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ERR_LOOP;
    return ERR_NONE;
  }

  // Sets the length of the file; 0, or -1. Every transfer names its offset,
  // so the Windows file pointer that SetEndOfFile goes by is free to move.
  static int cut(HANDLE file, int64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = length;
    if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) return fail_windows();
    return 0;
  }

  // Drops the handle's locks and closes it; 0, or -1.
  static int release(Handle h) {
    NativeFile& n = g_native[static_cast<size_t>(h)];
    for (const auto& p : n.pieces) unlock_piece(n.file, p.first, p.second);
    bool closed = ::CloseHandle(n.file) != 0;
    int r = closed ? 0 : fail_windows();
    n = NativeFile{};
    return r;
  }

  static bool posix_rename(const std::string& from, const std::string& to) {
    std::vector<char> info = rename_info(to, FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
    if (info.empty()) return false;
    HANDLE file = ::CreateFileW(host_wide(from).c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool renamed = ::SetFileInformationByHandle(file, FILE_RENAME_INFO_EX, info.data(),
                                                static_cast<DWORD>(info.size())) != 0;
    ::CloseHandle(file);
    return renamed;
  }

  // The slots of this process's handles on the file at host, when there
  // are any and none holds a lock (a lock cannot be stepped aside: another
  // process could take it meanwhile). False, with ERR_ACCES, otherwise.
  static bool unlocked_own_handles(const std::string& host, std::vector<size_t>& own) {
    HANDLE look = open_to_look(host);
    BY_HANDLE_FILE_INFORMATION info;
    bool known = look != INVALID_HANDLE_VALUE && file_info(look, info);
    if (look != INVALID_HANDLE_VALUE) ::CloseHandle(look);
    for (size_t i = FIRST_HANDLE; known && i < g_native.size(); ++i) {
      const OpenFile* f = known_file(static_cast<Handle>(i));
      if (g_native[i].file == INVALID_HANDLE_VALUE || f == nullptr || !f->identity_known) continue;
      if (f->dev != info.dwVolumeSerialNumber || f->ino != file_index(info)) continue;
      if (!g_native[i].pieces.empty()) {
        own.clear();
        break;
      }
      own.push_back(i);
    }
    if (own.empty()) fail_with(ERR_ACCES);
    return !own.empty();
  }

  // Windows (before 10's POSIX-semantics rename, and Wine) refuses to
  // replace a file that any handle has open, this process's own too. Those
  // own handles, none holding a lock, step aside for the move alone: a
  // second name of the file is made, they are closed, the move replaces
  // the name in one step, and they are opened again through the second
  // name, which is then deleted (it goes when they close). So they keep the
  // old file and their positions (the common table's), as on Linux. A kill
  // in between leaves that second name ("USER.IDX.~held-..."), which
  // nothing opens; a handle that cannot be opened again is a bad one from
  // then on. The move's result (ERR_ACCES while another process has the
  // file open).
  static int move_past_own_handles(const char* from, const char* to, const std::string& target,
                                   const std::vector<size_t>& own) {
    const std::wstring held = host_wide(name_aside(target, "held"));
    if (!::CreateHardLinkW(held.c_str(), host_wide(target).c_str(), nullptr)) return fail_with(ERR_ACCES);
    for (size_t i : own) {
      ::CloseHandle(g_native[i].file);
      g_native[i].file = INVALID_HANDLE_VALUE;
    }
    int moved = move(from, to, MOVEFILE_REPLACE_EXISTING);
    int error = last_error();
    for (size_t i : own) {
      g_native[i].file = ::CreateFileW(held.c_str(), g_native[i].access,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ::DeleteFileW(held.c_str());
    return moved == 0 ? 0 : fail_with(error);
  }

  static int move(const char* from, const char* to, DWORD how) {
    return on_host_paths(from, to, [how](const std::string& source, const std::string& target) {
      if (!::MoveFileExW(host_wide(source).c_str(), host_wide(target).c_str(), how | MOVEFILE_WRITE_THROUGH)) return -1;
      forget_listing(parent_of(source));
      forget_listing(parent_of(target));
      return 0;
    });
  }
};

}  // namespace

// "C:\" and "C:" (a drive's root), "\\" (a share's, or the current drive's).
size_t host_root_length(const std::string& host) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (host.size() >= 2 && host[1] == ':') return host.size() >= 3 && separator(host[2]) ? 3 : 2;
  return !host.empty() && separator(host[0]) ? 1 : 0;
}

// A drive without a mapping is the Windows drive of that letter.
bool drive_root(char drive, std::string& base) {
  if (const char* dir = drive_mapping(drive)) {
    base = dir;
  } else {
    base = std::string(1, drive) + ":\\";
  }
  return true;
}

bool host_entry_exists(const std::string& host) {
  return ::GetFileAttributesW(host_wide(host).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool read_listing(const std::string& dir, Listing& listing) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(host_wide(join(dir.empty() ? "." : dir, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  listing.clear();
  do {
    add_to_listing(listing, narrow(found.cFileName));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return true;
}

int call_error() { return static_cast<int>(::GetLastError()); }

bool missing_name(int system_error) {
  return system_error == ERROR_FILE_NOT_FOUND || system_error == ERROR_PATH_NOT_FOUND;
}

int fail_system(int system_error) { return fail_with(error_of(static_cast<DWORD>(system_error))); }

// A lock taken and dropped at once over each part of the range that h does
// not hold itself: shared for only_writers, which other readers' shared
// locks let through.
bool locked_elsewhere(Handle h, int64_t start, int64_t length, bool only_writers) {
  NativeFile* n = native_of(h);
  if (n == nullptr) return true;
  int64_t end = length == 0 ? INT64_MAX : start + length;
  for (const auto& g : gaps_in(n->pieces, start, end)) {
    if (!lock_piece(n->file, g.first, g.second, !only_writers)) {
      fail_lock();
      return true;
    }
    unlock_piece(n->file, g.first, g.second);
  }
  return false;
}

// The record of an open handle, or nullptr with ERR_BADF.
OpenFile* open_file(Handle h) {
  OpenFile* f = known_file(h);
  if (f == nullptr) fail_with(ERR_BADF);
  return f;
}

// A handle not open for reading (writing) is a bad one to read (write), as
// on Linux.
bool may_transfer(Handle h, bool writing) {
  NativeFile* n = native_of(h);
  if (n == nullptr) return false;
  if ((n->access & (writing ? GENERIC_WRITE : GENERIC_READ)) != 0) return true;
  fail_with(ERR_BADF);
  return false;
}

int32_t read_at(Handle h, void* buf, uint32_t count, int64_t offset) {
  OVERLAPPED ov = at_offset(offset);
  DWORD got = 0;
  if (!::ReadFile(g_native[static_cast<size_t>(h)].file, buf, count, &got, &ov) &&
      ::GetLastError() != ERROR_HANDLE_EOF) {
    return fail_windows();
  }
  return static_cast<int32_t>(got);
}

// An offset of all ones writes at the end, wherever it is by then.
int32_t write_at(Handle h, const void* buf, uint32_t count, int64_t offset, bool append) {
  OVERLAPPED ov = at_offset(offset);
  if (append) ov.Offset = ov.OffsetHigh = 0xFFFFFFFFu;
  DWORD wrote = 0;
  if (!::WriteFile(g_native[static_cast<size_t>(h)].file, buf, count, &wrote, &ov)) return fail_windows();
  return static_cast<int32_t>(wrote);
}

int sync_file(Handle h) {
  NativeFile* n = native_of(h);
  if (n == nullptr) return -1;
  if (!::FlushFileBuffers(n->file)) return fail_windows();
  return 0;
}

int64_t size_of(Handle h) {
  NativeFile* n = native_of(h);
  if (n == nullptr) return -1;
  shared_fs::sizing(h);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(n->file, &size)) return fail_windows();
  return size.QuadPart;
}

// One attempt, never waiting: exclusive locks, shared ones for a handle
// open only for reading.
int set_lock(Handle h, uint32_t offset, uint32_t length, bool take) {
  OpenFile* f = open_file(h);
  NativeFile* n = f == nullptr ? nullptr : native_of(h);
  if (n == nullptr) return -1;
  if (length == 0) return fail_with(ERR_INVAL);
  int64_t end = static_cast<int64_t>(offset) + length;
  int r = take ? take_lock(*n, offset, end, !f->read_only) : drop_lock(*n, offset, end, !f->read_only);
  if (r != 0 && take) return -1;
  note_lock(*f, offset, length, take);
  return r;
}

void pause_for(uint64_t ms) { ::Sleep(static_cast<DWORD>(ms)); }

int write_standard(bool console, const char* data, size_t n) {
  return write_all(console ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, data, n);
}

bool local_tm(int64_t t, struct tm& tm) {
  time_t tt = static_cast<time_t>(t);
  return ::localtime_s(&tm, &tt) == 0;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void* native_handle(int h) {
  NativeFile* n = native_of(static_cast<Handle>(h));
  return n == nullptr ? INVALID_HANDLE_VALUE : n->file;
}

}  // namespace dos::internal

namespace dos {

Env* system_env() {
  static internal::WindowsEnv windows;
  return &windows;
}

}  // namespace dos
