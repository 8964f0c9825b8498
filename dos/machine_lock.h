// The lock of this machine that keeps every open and close of a file on an
// SMB mount apart from an index swap's look for open handles and its
// rename (Linux only).
//
// An SMB server refuses to rename over a file that a handle of the same
// connection holds open (the Linux client keeps one per mount, so: any
// process of this machine through that mount), and the client, refused,
// deletes the target and asks again; a target still open is then only
// marked for deletion, the second rename is refused too, and the file
// vanishes with its last close. So before such a rename the layer looks in
// /proc for a descriptor of this machine on the target, and leaves the name
// alone when it finds one. The look and the rename are made under this
// lock held exclusive, and under it held shared every close of a file on
// an SMB mount, so that no process of this machine opens the target, or
// closes it halfway (the descriptor gone from /proc, the server's handle
// not yet), between the look and the rename. (The client closes the
// handles whose close it deferred before it renames.) Only this machine's
// processes matter: other machines have other connections.
//
// Every open on a machine with an SMB mount (which mount holds the file is
// not known before the open) is made under it held exclusive, with the
// server's answer for the new handle (shared_fs.h: reaches_own_file): the
// client gives a new open the server handle of another open of the name
// with the same flags, and answers that check through the first handle of
// the name it finds, so the answer speaks for the new handle only while no
// other open of the name on this machine comes between the open and the
// check.
//
// The lock is a flock on a file of the local machine, one per user
// (voran-smb-UID.lock in /run/lock, or /tmp where there is no /run/lock:
// the nodes of a board run as one user, whose descriptors alone /proc
// shows it), opened without following a link and taken only when it is a
// regular file of that user.
#pragma once

#include <string>

namespace dos::machine_lock {

// The lock file's host path (found once per process).
std::string path();

// Holds the lock for its life: shared, exclusive, or (None) not at all.
// Waits for it as long as it takes: it is held only around single calls.
class Hold {
 public:
  enum Mode { None, Shared, Exclusive };
  explicit Hold(Mode mode);
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // False when the lock was wanted and the lock file could not be had
  // safely (a link, another user's file, no place for it): then nothing
  // is held, and an exclusive holder is to refuse what it guards.
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace dos::machine_lock
