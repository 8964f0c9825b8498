// The Windows calls of the shared-file unit (shared_fs.h). A Windows client
// of a shared directory (SMB) keeps no pages of a file that a handle holds
// a byte-range lock on, and a name leads to the file the server gives it,
// so there are no pages to drop and no length to ask again: what is left is
// sending what was written (FlushFileBuffers) before a release or a close.

#include "dos/shared_fs.h"

#include <string>
#include <vector>

#include "dos/dos_common.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dos::shared_fs {

namespace {

HANDLE file_of(int fd) { return static_cast<HANDLE>(internal::native_handle(fd)); }

int nothing_to_do(int) { return 0; }
int cannot_tell(int) { return -1; }

// A handle always reaches the file of its own open.
bool never_another_file(int) { return false; }

int data_sync(int fd) { return ::FlushFileBuffers(file_of(fd)) ? 0 : -1; }

// Only a file on a remote volume has a remote protocol to tell of.
Sharing sharing_of(int fd, uint64_t) {
  FILE_REMOTE_PROTOCOL_INFO info;
  bool remote = ::GetFileInformationByHandleEx(file_of(fd), FileRemoteProtocolInfo, &info, sizeof info) != 0;
  return remote ? Sharing::NamesFollowServer : Sharing::Local;
}

// A handle is never given to another open.
bool no_shared_handles_at(const char*) { return false; }
bool no_shared_handles() { return false; }

// A name leads to the file the server gives it: no listing is asked for.
void* open_listing(const std::string&) { return nullptr; }
bool next_entry(void*, Entry&) { return false; }
void close_listing(void*) {}

const char* kind_at(const char* host_path) {
  std::wstring path = internal::wide(host_path);
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(path.c_str(), volume, MAX_PATH + 1)) return nullptr;
  return ::GetDriveTypeW(volume) == DRIVE_REMOTE ? "SMB" : "local";
}

// Windows shows no client options of a mapped share.
std::string options_at(const char*) { return ""; }

}  // namespace

Calls system_calls() {
  return {nothing_to_do, nothing_to_do, cannot_tell,        data_sync,            open_listing,     next_entry,
          close_listing, sharing_of,    never_another_file, no_shared_handles_at, no_shared_handles,
          kind_at,       options_at};
}

Sharing network_sharing() { return Sharing::NamesFollowServer; }

}  // namespace dos::shared_fs
