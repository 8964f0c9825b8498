// Files shared through a network file system: keeping what a node reads
// under a lock as fresh as what the server holds.
//
// When the nodes of a board run on several machines, the host directory is
// a network file system, and its client on each machine may keep old pages
// of a file, an old idea of its length, and writes not yet sent, across
// opens and lock calls. The locks themselves reach the server; this unit
// makes them the points where this machine's view and the server's meet:
//  - after a lock is granted, the cached pages of every shared file this
//    process has open are dropped and their lengths asked of the server
//    again, each just before its next read or length is taken (an
//    operation takes two locks in a row, and the files are made fresh once
//    after the second), and so is a file newly opened. Every shared file,
//    not only the locked one: a lock is a token for more than its own
//    bytes (the engine's data-file lock covers reads of the index file,
//    and the checker takes no index lock);
//  - before a lock is released, and before a handle is closed (which
//    releases its locks), what was written through any shared file is made
//    to leave this machine (fdatasync).
// A local file system is coherent by itself: its files get none of this.
//
// The least of it, once per operation. An operation's point of freshness
// is a granted lock, or for a file not locked the file's open; a listing of
// a directory read after that point stands for the operation (until the
// next lock, a close of a file there, a change of a name there by this
// process, or two ticks of the dos clock, 110 ms, at most; a second lock of
// the operation keeps it), so that the opens of a database's two files and
// the check of its index's name read the directory once. The listing only tells names: what a file
// holds is made fresh by the drop, the sync and the forced stat. (On
// GlusterFS a listing brings its files' attributes, and standing it for the
// sync and the forced stat was tried: a node's add then once read a length
// older than the lock, in one torture run of several.)
//
// On GlusterFS's FUSE client the content and the length are made fresh
// apart. A read after the page drop goes to the server for every byte below
// the end the kernel knows, so a read needs no length: the bytes it gets are
// the server's, and where the kernel's end is older than the file's the
// read comes back short, and only then is the length asked and the rest read
// (a read past the server's end is short either way). A length looked at
// (an add's append, an index's table size) is checked first by a read of
// the last known byte and the one after it through O_DIRECT, which the
// kernel sends on to the server: one byte back means the server's file ends
// where this machine knows; anything else asks the length as above. The
// sync before a read is made only where this process wrote.
//
// Which files are shared is told once per open, by the type of the file
// system: FUSE, NFS or SMB/CIFS, unless the variable DOS_NETWORK says
// otherwise (1 treats every file as shared, with the care this system's
// network files get; 0 none).
//
// The system's services (dos_linux.cc) call this unit; nothing else does.
// Its system calls go through a replaceable table, so tests can watch and
// fail them. The bookkeeping (shared_fs.cc) is the same on every system; the
// calls are in the system's file (shared_fs_linux.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dos::shared_fs {

// The system calls the unit makes on a shared file; each returns 0 or -1
// with errno set.
struct Entry {
  std::string name;
  uint64_t ino = 0;
  bool link = false;  // a symbolic link
};
// How a file open through a descriptor is shared.
enum class Sharing {
  Local,             // coherent by itself
  Network,           // the generic care: drop, sync and forced stat
  NamesFollowServer, // the generic care, and a name leads to the file the server gives it (Windows)
  // The generic care, but a read after a page drop takes every byte below
  // the length this machine knows from the server: a read asks no length,
  // one that comes back short asks it then, and a length is first checked
  // by a read at its end (GlusterFS's FUSE client).
  ReadsReachServer,
  HandlesShared,     // the generic care, and each open is checked (reaches_own_file) (the Linux SMB client)
};
struct Calls {
  int (*drop_pages)(int fd);    // forget every cached page of the file
  int (*refresh_size)(int fd);  // learn the file's length from the server
  // Whether the server's length of the file is the one this machine knows,
  // asked in one read that reaches the server: 0 when it is, -1 when it is
  // not or the read cannot tell (ReadsReachServer files only).
  int (*check_size)(int fd);
  int (*data_sync)(int fd);     // send what was written to the server, and wait
  // A host directory's listing, from the server, an entry at a time:
  // open_listing begins it (nullptr when the directory cannot be read),
  // next_entry gives the next entry (false at the end), close_listing ends
  // it. A listing is read only as far as the names looked for.
  void* (*open_listing)(const std::string& dir);
  bool (*next_entry)(void* listing, Entry& entry);
  void (*close_listing)(void* listing);
  // How fd's file, on the volume numbered dev, is shared.
  Sharing (*sharing_of)(int fd, uint64_t dev);
  // Asks the server, not the client's caches, about the file open through
  // fd: true when the server's file is not the one the client gives the
  // handle (Linux: ESTALE); false too when the server cannot be asked.
  bool (*other_server_file)(int fd);
  // Whether the file at host_path is on a client that shares server
  // handles among opens (Linux: an SMB mount); false when it cannot be
  // told.
  bool (*handles_shared_at)(const char* host_path);
  // Whether this machine has a mount of such a client (Linux: an SMB mount
  // in the mount table, read once per process).
  bool (*handles_shared_here)();
  // The answers of kind_of and mount_options below.
  const char* (*kind_at)(const char* host_path);
  std::string (*options_at)(const char* host_path);
};
// Installs calls and returns the ones in force before.
Calls set_calls(const Calls& calls);

// Whether DOS_NETWORK=0 says every file is local, whatever its file system
// (read through the env in force).
bool network_off();

// The kind of file system holding the directory or file at host path:
// "FUSE", "NFS", "SMB" (SMB and CIFS clients), "local", or nullptr when
// the path cannot be asked about. DOS_NETWORK plays no part here. The
// answer is kept by volume (the file system of a mounted volume is not
// changed under it), so the server is asked once per volume.
const char* kind_of(const char* host_path);

// The options of the mount holding host_path, as the system shows them
// (Linux: the mount table's options, then the file system's own, comma
// separated: for an SMB mount vers=, cache=, nobrl, nosharesock and the
// like); "" where the system tells none or the path cannot be asked about.
std::string mount_options(const char* host_path);

// Whether the directory's listing gives the last name of host_path to the
// file open through fd. A network client may go on leading a name to the
// file it named before, for a second or so after another machine renamed
// another file in under it (as the engine swaps an index in); the listing
// comes from the server, and clients take its names in. True for a file
// that is not shared, and for a name that is a symbolic link; false when
// the listing gives the name to another file or has no such name.
bool listed_as(const char* host_path, int fd);

// Whether the server file that fd reaches is the file the client gives it.
// The Linux SMB client hands a new open the server handle of an earlier
// open of the same name with the same flags on this machine, in any
// process, while that one is open and for a second after its close (it
// defers closes); one with other flags it fails (EINVAL or ESTALE) while
// that handle lives. After another machine renamed a new file in under the
// name (as the engine swaps an index in), the new handle then reads and
// writes the old file, though its status may give the new one: the server,
// asked through the handle, then answers ESTALE. The client asks through
// the first handle of the name it finds, which is the new one's only while
// no other open of the name on this machine came between (machine_lock.h:
// the open and this question are one step). True for a file of any other
// sharing, and when the server cannot be asked for another cause.
bool reaches_own_file(int fd);
// Whether fd's file is on a client that shares server handles among opens
// (Sharing::HandlesShared).
bool handles_shared(int fd);
// The same of the file at host_path, and of any mount of this machine
// (Calls: handles_shared_at, handles_shared_here); DOS_NETWORK plays no
// part.
bool handles_shared_at(const char* host_path);
bool handles_shared_here();
// Linux: whether a list of the kernel's file-system types, as
// /proc/filesystems gives it, names the SMB client ("cifs" or "smb3"); where
// it does not, this machine has no SMB mount, and handles_shared_here says
// so without reading the mount table.
bool lists_smb_client(const std::string& filesystems);
// Whether an open of fd's file may leave the check of its name to a listing
// read after the caller's locks (dos.h: OPEN_NAME_LATER): where a listing
// read then also gives the files' lengths (Sharing::ReadsReachServer). The
// other clients keep the check at the open.
bool name_check_waits(int fd);

// Hooks of the system's services, by file descriptor.
// A file was opened (dev and ino its volume and number there): is it shared?
void opened(int fd, const char* host_path, uint64_t dev, uint64_t ino);
// Whether fd's file is shared.
bool shared(int fd);
void wrote(int fd);   // something was written through fd
void synced(int fd);  // fd was synced (dos::sync): nothing to send at a release
// Before fd is closed: syncs it when it is shared and written. 0, or -1
// (ERR_IO set) when the sync failed or an earlier sync of fd had.
int closing(int fd);
// After a lock was granted through fd: every shared file is to be made
// fresh. The first lock this process holds begins an operation: the
// listings read before it stand no more.
void locked(int fd);
// This process made, removed or renamed a name in the directory holding
// host_path: a listing read before says no more what the server holds.
void names_changed(const std::string& host_path);
// Before a read of fd: makes its content fresh when a lock was granted since
// it last was (on most file systems its length too, as sizing does).
void reading(int fd);
// Before a look at fd's length (or a write at its end): makes it and its
// content fresh when a lock was granted since the length was last asked.
void sizing(int fd);
// After a read of fd gave fewer bytes than asked for: true when its length
// had not been asked since the last lock, and now has been (with its pages
// dropped), so that the rest is to be read again.
bool came_short(int fd);
// Before a lock is released: every written shared file is synced. 0, or -1
// (ERR_IO set) when a sync failed; a handle whose sync failed keeps failing
// at each later release and at its close, since the kernel reports a lost
// write only once.
int unlocking(int fd);

// The system's part, given by its file, for the bookkeeping.

// The system's calls, in force until set_calls replaces them. Its
// sharing_of takes a file whose file system cannot be told as shared.
Calls system_calls();
// How this system's network files are shared, which DOS_NETWORK=1 makes
// of a local one: Network on Linux, NamesFollowServer on Windows (whose
// layer reads no listing).
Sharing network_sharing();

}  // namespace dos::shared_fs
