// GNOME's share mount: gvfs serves every share a desktop user opens through
// one FUSE mount, with a folder per share ("smb-share:server=…,share=…").
// Its rename checks the new name only on its own side; when the server then
// refuses because another machine made that name meanwhile, its SMB client
// library removes that file and renames again. No call through the mount
// makes the server refuse a rename (link is not offered either), so a
// rename there can never promise to replace nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace picstamp {

/// Whether `directory`, a real path (no symbolic link, no "." or ".."), lies
/// in an SMB share's folder of the gvfs mount that /proc/self/mountinfo
/// `mountTable` lists with id `mountId`.
bool inDesktopSmbShare(std::string_view mountTable, std::uint64_t mountId,
                       std::string_view directory);

/// The same for the directory `path` of this machine; false when that
/// cannot be told.
bool inDesktopSmbShare(const char* path);

/// Whether the mount that `mountTable` lists with id `mountId` is sshfs's
/// (type fuse.sshfs), read from the same table.
bool isSshfsMount(std::string_view mountTable, std::uint64_t mountId);

/// The same for the mount that holds `path` on this machine; false when
/// that cannot be told.
bool onSshfs(const char* path);

}  // namespace picstamp
