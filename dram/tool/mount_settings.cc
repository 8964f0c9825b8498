// What an SMB or NFS mount's options mean for nodes sharing it.

#include "dram/tool/mount_settings.h"

namespace dram_tool {

// One option of a mount's option list: the value of name=VALUE, "" for a
// bare name, or nullopt when the list holds neither.
std::optional<std::string> mount_option(const std::string& options, const std::string& name) {
  // Walks the list item by item; with "rw,vers=3.1.1" and the name "vers", "rw" matches nothing
  // and the second item gives "3.1.1". The first match wins when an option stands twice.
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    std::string item = options.substr(start, end - start);
    if (item == name) return std::string();
    // The '=' is part of the comparison, so "vers" does not match an item such as "version=3".
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

MountSettings smb_settings(const std::string& options) {
  MountSettings m;
  // A missing vers becomes "?", which the version test below reports as a fault; a missing cache
  // counts as strict and passes.
  std::string vers = mount_option(options, "vers").value_or("?");
  std::string cache = mount_option(options, "cache").value_or("strict");
  bool nobrl = mount_option(options, "nobrl").has_value();
  bool nolease = mount_option(options, "nolease").has_value();
  m.shown = "vers=" + vers + ", cache=" + cache + (nolease ? ", nolease" : ", leases") +
            (nobrl ? ", nobrl" : ", locks sent to the server");
  if (nobrl) m.faults.push_back("nobrl keeps byte-range locks on this machine: mount without nobrl");
  if (!nolease) {
    m.faults.push_back("without nolease the client keeps byte-range locks on this machine while it holds a lease, "
                       "and loses some at the server when the lease breaks: mount with nolease");
  }
  if (cache != "strict" && cache != "none") {
    m.faults.push_back("cache=" + cache + " serves cached contents the server did not vouch for: mount with "
                       "cache=strict (the default) or cache=none");
  }
  // Only the first character counts: "3", "3.0" and "3.1.1" pass, while "2.1", "?" and the empty
  // value of a bare vers are faults.
  if (vers.compare(0, 1, "3") != 0) {
    m.faults.push_back("vers=" + vers + ": the engine was tested on SMB 3 (vers=3.1.1); mount with vers=3.1.1");
  }
  return m;
}

// Works as smb_settings does, but the version is only shown and never judged: a mount without
// vers= reads "vers=?" and has no fault for it.
MountSettings nfs_settings(const std::string& options) {
  MountSettings m;
  std::string vers = mount_option(options, "vers").value_or("?");
  std::string local_lock = mount_option(options, "local_lock").value_or("none");
  bool nolock = mount_option(options, "nolock").has_value();
  bool soft = mount_option(options, "soft").has_value();
  bool nocto = mount_option(options, "nocto").has_value();
  m.shown = "vers=" + vers + ", local_lock=" + local_lock + (nolock ? ", nolock" : "") + (soft ? ", soft" : ", hard") +
            (nocto ? ", nocto" : "");
  // Either option, or both, gives this one fault. A bare local_lock has the value "", which is not
  // "none", so it counts as well.
  if (nolock || local_lock != "none") {
    m.faults.push_back("nolock or local_lock keeps byte-range locks on this machine: mount without them");
  }
  if (soft) m.faults.push_back("soft turns a slow server into I/O errors in the middle of a write: mount hard");
  if (nocto) m.faults.push_back("nocto leaves a reader with the contents it had: mount without nocto");
  return m;
}

}  // namespace dram_tool
