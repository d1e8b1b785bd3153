// GNOME's share mount: gvfs serves every share a desktop user opens through
// one FUSE mount, with a folder per share ("smb-share:server=…,share=…").
// Its rename checks the new name only on its own side; when the server then
// refuses because another machine made that name meanwhile, its SMB client
// library removes that file and renames again. No call through the mount
// makes the server refuse a rename (link is not offered either), so a
// rename there can never promise to replace nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace picstamp {

/// The mount that holds a path, as this machine tells it: its id in
/// /proc/self/mountinfo where the kernel gives it (Linux 5.8 and later), and
/// its device, by which the mount is found on an older kernel.
struct MountOf {
  std::optional<std::uint64_t> id{};
  unsigned major = 0;
  unsigned minor = 0;
};

/// Whether `directory`, a real path (no symbolic link, no "." or ".."), lies
/// in an SMB share's folder of the gvfs mount `mount`, as
/// /proc/self/mountinfo `mountTable` lists it.
bool inDesktopSmbShare(std::string_view mountTable, const MountOf& mount,
                       std::string_view directory);

/// The same for the directory `path` of this machine; false when that
/// cannot be told.
bool inDesktopSmbShare(const char* path);

/// Whether `mount`, which holds the real path `directory`, is sshfs's (type
/// fuse.sshfs) in the same table.
bool isSshfsMount(std::string_view mountTable, const MountOf& mount,
                  std::string_view directory);

/// The same for the path `path` of this machine; false when that cannot be
/// told.
bool onSshfs(const char* path);

}  // namespace picstamp
