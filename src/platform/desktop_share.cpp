#include "platform/desktop_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// Where `directory` lies below the mount point `mountPoint`: what follows
// it, or nothing when `directory` is not below it.
std::optional<std::string_view> pathBelow(std::string_view directory,
                                          std::string_view mountPoint) {
  if (mountPoint == "/") return directory;
  if (!directory.starts_with(mountPoint)) return std::nullopt;
  const std::string_view below = directory.substr(mountPoint.size());
  if (!below.empty() && !below.starts_with('/')) return std::nullopt;
  return below;
}

// One line of mountinfo: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 -
// ext3 /dev/root rw": the id, the parent's id, the device, the root, the
// mount point, its options, optional fields up to "-", then the type.
struct MountLine {
  std::uint64_t id = 0;
  std::string_view device;
  std::string root;
  std::string mountPoint;
  std::string_view type;  // empty where the line has none
};

std::optional<MountLine> parsed(std::string_view line) {
  MountLine mount;
  std::size_t at = 0;
  const std::string_view id = nextField(line, at);
  if (std::from_chars(id.data(), id.data() + id.size(), mount.id).ec !=
      std::errc()) {
    return std::nullopt;
  }
  nextField(line, at);  // the parent
  mount.device = nextField(line, at);
  mount.root = unescaped(nextField(line, at));
  mount.mountPoint = unescaped(nextField(line, at));
  if (const std::size_t separator = line.find(" - ", at);
      separator != std::string_view::npos) {
    at = separator + 3;
    mount.type = nextField(line, at);
  }
  return mount;
}

// The line of `mountTable` for `mount`, which holds `directory`: by its id;
// or else, of the lines of its device (a file system's bind mounts share
// it), the one whose mount point is the longest that `directory` lies below.
std::optional<MountLine> mountLine(std::string_view mountTable,
                                   const MountOf& mount,
                                   std::string_view directory) {
  const std::string device =
      std::to_string(mount.major) + ":" + std::to_string(mount.minor);
  std::optional<MountLine> found;
  while (!mountTable.empty()) {
    const std::size_t end = std::min(mountTable.find('\n'), mountTable.size());
    std::optional<MountLine> line = parsed(mountTable.substr(0, end));
    mountTable.remove_prefix(std::min(end + 1, mountTable.size()));
    if (!line) continue;
    if (mount.id) {
      if (line->id == *mount.id) return line;
    } else if (line->device == device &&
               pathBelow(directory, line->mountPoint) &&
               (!found || line->mountPoint.size() > found->mountPoint.size())) {
      found = std::move(line);
    }
  }
  return found;
}

// The mount that holds `path`, if it can be told.
bool mountOf(const char* path, MountOf& mount) {
  struct statx st {};
  if (::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &st) == 0) {
    if ((st.stx_mask & STATX_MNT_ID) != 0) mount.id = st.stx_mnt_id;
    mount.major = st.stx_dev_major;
    mount.minor = st.stx_dev_minor;
    return true;
  }
  struct stat plain {};
  if (::stat(path, &plain) != 0) return false;
  mount.major = major(plain.st_dev);
  mount.minor = minor(plain.st_dev);
  return true;
}

// The real path of `path`, or nothing.
std::optional<std::string> realPath(const char* path) {
  const std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(path, nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

bool inDesktopSmbShare(std::string_view mountTable, const MountOf& mount,
                       std::string_view directory) {
  const std::optional<MountLine> line = mountLine(mountTable, mount, directory);
  if (!line || line->type != "fuse.gvfsd-fuse") return false;
  // The share's folder is the first name of the path within gvfs's file
  // system: the mount's root (a bind mount may show a folder of it), then
  // what lies below the mount point.
  const std::optional<std::string_view> below =
      pathBelow(directory, line->mountPoint);
  if (!below) return false;
  std::string within = line->root == "/" ? std::string() : line->root;
  within.append(*below);
  return within.starts_with("/smb-share:");
}

bool isSshfsMount(std::string_view mountTable, const MountOf& mount,
                  std::string_view directory) {
  const std::optional<MountLine> line = mountLine(mountTable, mount, directory);
  return line && line->type == "fuse.sshfs";
}

bool onSshfs(const char* path) {
  MountOf mount;
  if (!mountOf(path, mount)) return false;
  const std::optional<std::string> real = realPath(path);
  return real && isSshfsMount(readWhole("/proc/self/mountinfo"), mount, *real);
}

bool inDesktopSmbShare(const char* path) {
  MountOf mount;
  if (!mountOf(path, mount)) return false;
  const std::optional<std::string> real = realPath(path);
  return real &&
         inDesktopSmbShare(readWhole("/proc/self/mountinfo"), mount, *real);
}

}  // namespace picstamp
