// What an SMB or NFS mount's options (dos::shared_fs::mount_options) mean
// for nodes sharing it: the settings that matter, and those that keep the
// engine from working there, each with what to mount with instead. Told
// apart by dram selftest from faults of the engine's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dram_tool {

// The value of name=VALUE in a comma-separated option list, "" for a bare
// name, nullopt when the list holds neither.
std::optional<std::string> mount_option(const std::string& options, const std::string& name);

struct MountSettings {
  std::string shown;                // the settings that matter, as mounted
  std::vector<std::string> faults;  // each: the setting, what it does, what to mount with
};

// A cifs mount: vers= (SMB 3 tested), cache= (strict or none), nobrl,
// nolease (needed).
// (nosharesock, which a test through two mounts needs so that they stand
// for two machines, is not among the options the system shows.)
MountSettings smb_settings(const std::string& options);
// An NFS mount: vers=, local_lock= and nolock, soft, nocto.
MountSettings nfs_settings(const std::string& options);

}  // namespace dram_tool
