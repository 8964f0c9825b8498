// An in-memory disk behind the dos services, and what a power cut may leave
// of it. MemEnv installs itself as dos::env() for its lifetime and answers
// every file call from memory (the clock, variables and output go on to the
// Env it wraps, a FakeEnv say; a FakeEnv stacked on a MemEnv fails its calls).
//
// The disk keeps what a journaling file system keeps at its worst that is
// still allowed: a file holds the bytes of its last sync; a create, rename,
// link or removal of a name holds once its directory was synced. Every
// change since (to a file's bytes or length, or to a name) is pending, in the
// order it was made; a power cut keeps some first part of them, from none to
// all. A real disk keeps no order across files, though: cut_apart lets each
// file keep its own first part of its pending writes, whatever the others
// keep. Paths are DOS paths, matched without regard to letter case; a
// directory is what precedes the last '\' (or ':'), and every directory
// exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/dos.h"

namespace testing_support {

class MemEnv : public dos::EnvWrapper {
 public:
  // The files of a disk, by upper-cased path.
  using Image = std::map<std::string, std::string>;

  MemEnv();             // wraps the Env in force and installs itself, empty
  ~MemEnv() override;   // puts the previous Env back
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // Makes the disk hold these files, all durable, none open.
  void load(const Image& files);
  // The files as the programs see them now.
  Image files() const;
  // The changes not yet on the disk.
  size_t pending() const { return pending_.size(); }
  // What a power cut now leaves: the durable files with the first `kept`
  // pending changes applied.
  Image cut(size_t kept) const;
  // The pending changes of bytes of the file named `path` now.
  size_t pending_of(const std::string& path) const;
  // What a power cut leaves on a disk that keeps no order across files: each
  // file named in `kept` keeps the first kept[path] of its own pending
  // changes of bytes (SIZE_MAX: all of them), and every other pending change
  // (other files', names) is kept if `others`, else none.
  Image cut_apart(const std::map<std::string, size_t>& kept, bool others) const;
  // Called before each call that changes a file or a name (a write, a cut,
  // a sync, a rename, a link, a removal, an open that creates or empties).
  std::function<void()> before_change;

  dos::Handle open(const char* path, unsigned flags, unsigned perm = 0666) override;
  int close(dos::Handle h) override;
  int32_t read(dos::Handle h, void* buf, uint32_t count) override;
  int32_t write(dos::Handle h, const void* buf, uint32_t count) override;
  int32_t seek(dos::Handle h, int32_t offset, int origin) override;
  int32_t file_length(dos::Handle h) override;
  int remove(const char* path) override;
  int rename(const char* from, const char* to) override;
  bool file_exists(const char* path) override;
  bool same_file(dos::Handle h, const char* path) override;
  int32_t named_length(dos::Handle h, const char* path) override;
  int make_dir(const char* path) override;
  int sync(dos::Handle h) override;
  int sync_dir(const char* path) override;
  int link(const char* from, const char* to) override;
  int replace(const char* from, const char* to) override;
  int set_length(dos::Handle h, int32_t length) override;
  int lock(dos::Handle h, uint32_t offset, uint32_t length) override;
  int unlock(dos::Handle h, uint32_t offset, uint32_t length) override;

 private:
  using Inode = int;
  struct File {
    std::string bytes;   // as the programs see them
    std::string synced;  // as the disk holds them
  };
  struct Open {
    Inode inode;
    unsigned flags;
    uint32_t position = 0;
  };
  struct Range {
    dos::Handle handle;
    Inode inode;
    uint32_t offset, length;
    bool shared;
  };
  // One pending change: a file's new length and bytes written at an offset
  // (none for a cut), or names set (to an inode) or dropped (nullopt)
  // together in one directory.
  struct Change {
    Inode inode = -1;  // a change of bytes
    size_t length = 0, offset = 0;
    std::string bytes;
    std::string dir;   // a change of names
    std::vector<std::pair<std::string, std::optional<Inode>>> names;
    void apply(std::string& file) const {
      file.resize(length, '\0');
      file.replace(offset, bytes.size(), bytes);
    }
  };

  static std::string key(const char* path);
  static std::string dir_of(const std::string& key);
  Open* handle(dos::Handle h);
  std::optional<Inode> named(const std::string& key) const;
  bool locked_by_another(dos::Handle h, Inode inode, uint32_t offset, uint32_t length) const;
  void change_bytes(Inode inode, size_t length, size_t offset = 0, std::string bytes = "");
  void change_names(const std::string& dir, std::vector<std::pair<std::string, std::optional<Inode>>> names);
  void changing() const;
  Image keeping(const std::function<bool(const Change&)>& keeps) const;
  static int fail(int err);

  dos::Env* previous_;
  std::vector<File> inodes_;
  std::map<std::string, Inode> names_;    // as the programs see them
  std::map<std::string, Inode> durable_;  // as the disk holds them
  std::vector<Change> pending_;
  std::map<dos::Handle, Open> open_;
  std::vector<Range> locks_;
};

}  // namespace testing_support
