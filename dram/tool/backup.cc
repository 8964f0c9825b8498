// backup: a consistent copy of a pair while nodes go on using it.
//
// Both files are read whole under the data-file lock, the database's token:
// every locking writer (and reader) waits that long, a few milliseconds for
// the largest pair, and no rebuild can swap the index meanwhile (the index
// is opened by its name once the lock is held). The copy is written after
// the lock is released, new files only, synced, and passes the checker
// before the backup is reported done.

#include <string>

#include "dram/check.h"
#include "dram/tool/commands.h"

namespace dram_tool {

namespace {

bool read_all(dos::Handle h, std::string* bytes) {
  int32_t length = h < 0 ? -1 : dos::file_length(h);
  if (length < 0 || dos::seek(h, 0, dos::SEEK_FROM_START) != 0) return false;
  bytes->assign(static_cast<size_t>(length), '\0');
  for (size_t done = 0; done < bytes->size();) {
    int32_t got = dos::read(h, bytes->data() + done, static_cast<uint32_t>(bytes->size() - done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// A new file holding bytes, on the disk when it returns true.
bool write_new(const std::string& path, const std::string& bytes) {
  dos::Handle h = dos::open(path.c_str(), dos::OPEN_WRITE | dos::OPEN_CREATE | dos::OPEN_EXCL, 0666);
  if (h < 0) return false;
  bool written = dos::write(h, bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int32_t>(bytes.size()) &&
                 dos::sync(h) == 0;
  int err = dos::last_error();
  if (dos::close(h) != 0) {
    if (written) err = dos::last_error();  // the close's own cause
    written = false;
  }
  if (!written) {
    dos::remove(path.c_str());
    dos::set_error(err);
  }
  return written;
}

// Whether a name given as a base path is an existing directory: something
// of that name is there, through which a path goes on, and not a file.
bool names_directory(HostDrives* drives, const std::string& name) {
  std::string path, error, host;
  return dos_path_of(drives, name, &path, &error) && dos::host_path((path + "\\X").c_str(), host) &&
         !dos::file_exists(path.c_str());
}

// The destination: DEST as a base path, or, when it ends in a separator or
// is an existing directory, a directory that takes the source's base name.
bool destination(const Args& args, HostDrives* drives, const Target& source, Target* dest) {
  std::string base = args.positional.at(1);
  if (!base.empty() && (base.back() == '\\' || base.back() == '/')) {
    base += source.fname;
  } else if (!base.empty() && names_directory(drives, base)) {
    base += base[0] == '/' ? "/" + source.fname : "\\" + source.fname;
  }
  std::string error;
  std::string kind = source.kind == Kind::kUser ? "user" : "msg";
  if (name_database(drives, base, kind, dest, &error)) return true;
  report_error(error);
  return false;
}

}  // namespace

int run_backup(const Args& args, HostDrives* drives) {
  Target t, dest;
  if (!target_of(args, drives, &t) || !destination(args, drives, t, &dest)) return kExitUsage;
  for (const char* extension : {".CTL", ".IDX"}) {
    if (dos::file_exists(file_of(dest, extension).c_str())) {
      report_error("backup: " + shown_file(dest, extension) + " exists already; give a new name");
      return kExitTrouble;
    }
  }
  std::string data, index;
  {
    Block b(t);
    if (!open_block(b, t)) return kExitTrouble;
    DataLock lock(b);
    if (lock.status() != 0) return engine_failure("backup", t, lock.status());
    dos::Handle idx = dos::open(file_of(t, ".IDX").c_str(), dos::OPEN_READ);
    bool whole = read_all(b->DAT_HANDLE, &data) && read_all(idx, &index);
    if (idx >= 0) dos::close(idx);
    if (!whole) return engine_failure("backup", t, dram::DRAM_IO_ERROR);
  }
  drives->set_read_only(false);  // --read-only is the source's: the copy is written
  for (const auto& [extension, bytes] : {std::pair{".CTL", &data}, std::pair{".IDX", &index}}) {
    if (!write_new(file_of(dest, extension), *bytes)) {
      report_error("backup: cannot write " + shown_file(dest, extension) + ": " + dos::error_text(dos::last_error()));
      if (std::string(extension) == ".IDX") dos::remove(file_of(dest, ".CTL").c_str());
      return kExitTrouble;
    }
  }
  // The copy's names reach the disk too, or a power cut may take it away.
  if (dos::sync_dir(file_of(dest, ".CTL").c_str()) != 0) {
    report_error("backup: cannot sync the directory of " + dest.shown + ": " + dos::error_text(dos::last_error()));
    for (const char* extension : {".CTL", ".IDX"}) dos::remove(file_of(dest, extension).c_str());
    return kExitTrouble;
  }
  Block copy(dest);
  dram::CHECK_REPORT report;
  int16_t status = copy.allocated() ? dram::DRAM_CHECK(copy.get(), &report) : 1;
  if (status != 0) {
    report_error("backup: cannot check the copy " + dest.shown + ": " + open_failure_cause(dest));
    return kExitTrouble;
  }
  for (const dram::CHECK_FAULT& f : report.faults) {
    write_out(std::string("fault ") + FAULT_NAME(f.kind) + ": " + f.text + "\n");
  }
  if (!report.faults.empty()) {
    report_error("backup: the copy " + dest.shown + " has " + std::to_string(report.faults.size()) +
                 " faults, as its source has (dram check " + t.shown + ")");
    return kExitNo;
  }
  write_out("backed up " + t.shown + " to " + dest.shown + ": " + std::to_string(report.stats.records) +
            " records, checked, 0 faults\n");
  return kExitOk;
}

}  // namespace dram_tool
