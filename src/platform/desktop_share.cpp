#include "platform/desktop_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace picstamp {
namespace {

// The field of a mountinfo line that begins at `at`, up to the next blank;
// `at` moves behind it.
std::string_view nextField(std::string_view line, std::size_t& at) {
  if (at >= line.size()) return {};
  const std::size_t end = std::min(line.find(' ', at), line.size());
  const std::string_view field = line.substr(at, end - at);
  at = end + 1;
  return field;
}

// A mount point as mountinfo writes it: blanks, tabs, newlines and
// backslashes as three octal digits behind a backslash.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    int code = 0;
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::from_chars(field.data() + i + 1, field.data() + i + 4, code, 8)
                .ptr == field.data() + i + 4) {
      text.push_back(static_cast<char>(code));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

std::string readWhole(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The line of `mountTable` for the mount with id `mountId`; empty when none.
// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the id,
// the parent's id, the device, the root, the mount point, its options,
// optional fields up to "-", then the type.
std::string_view mountLine(std::string_view mountTable, std::uint64_t mountId) {
  while (!mountTable.empty()) {
    const std::size_t end = std::min(mountTable.find('\n'), mountTable.size());
    const std::string_view line = mountTable.substr(0, end);
    mountTable.remove_prefix(std::min(end + 1, mountTable.size()));
    std::size_t at = 0;
    std::uint64_t id = 0;
    const std::string_view idField = nextField(line, at);
    if (std::from_chars(idField.data(), idField.data() + idField.size(), id)
                .ec == std::errc() &&
        id == mountId) {
      return line;
    }
  }
  return {};
}

// The type of the mount of `line`, from `at` on; empty when the line has
// none.
std::string_view typeField(std::string_view line, std::size_t at) {
  const std::size_t separator = line.find(" - ", at);
  if (separator == std::string_view::npos) return {};
  at = separator + 3;
  return nextField(line, at);
}

// The id of the mount that holds `path`, if it can be told.
bool mountIdOf(const char* path, std::uint64_t& id) {
  struct statx st {};
  if (::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &st) != 0 ||
      (st.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  id = st.stx_mnt_id;
  return true;
}

}  // namespace

bool inDesktopSmbShare(std::string_view mountTable, std::uint64_t mountId,
                       std::string_view directory) {
  const std::string_view line = mountLine(mountTable, mountId);
  std::size_t at = 0;
  nextField(line, at);  // the id
  nextField(line, at);  // the parent
  nextField(line, at);  // the device
  const std::string root = unescaped(nextField(line, at));
  const std::string mountPoint = unescaped(nextField(line, at));
  if (typeField(line, at) != "fuse.gvfsd-fuse") return false;
  // The share's folder is the first name of the path within gvfs's file
  // system: the mount's root (a bind mount may show a folder of it), then
  // what lies below the mount point.
  if (!directory.starts_with(mountPoint)) return false;
  std::string_view below = directory.substr(mountPoint.size());
  if (mountPoint == "/") {
    below = directory;
  } else if (!below.empty() && !below.starts_with('/')) {
    return false;
  }
  std::string within = root == "/" ? std::string() : root;
  within.append(below);
  return within.starts_with("/smb-share:");
}

bool isSshfsMount(std::string_view mountTable, std::uint64_t mountId) {
  return typeField(mountLine(mountTable, mountId), 0) == "fuse.sshfs";
}

bool onSshfs(const char* path) {
  std::uint64_t id = 0;
  return mountIdOf(path, id) &&
         isSshfsMount(readWhole("/proc/self/mountinfo"), id);
}

bool inDesktopSmbShare(const char* path) {
  std::uint64_t id = 0;
  if (!mountIdOf(path, id)) return false;
  const std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(path, nullptr), &std::free);
  if (!real) return false;
  return inDesktopSmbShare(readWhole("/proc/self/mountinfo"), id, real.get());
}

}  // namespace picstamp
