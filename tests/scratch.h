// Scratch directories and the files, attributes and mounts that tests make
// and read in them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picstamp::test {

/// Where a scratch directory goes.
enum class ScratchPlace {
  temporary,  // TMPDIR, or /tmp
  /// The same where a disk holds it; else /var/tmp (Debian's /tmp may be
  /// tmpfs). For tests of the page cache, which tmpfs has no use for.
  disk,
  /// The same where memory holds it; else /dev/shm. None (an empty path)
  /// where neither is in memory.
  memory,
};

/// A fresh directory, removed with everything in it at the end. Its name
/// tells the process that made it, so that what a test killed at its time
/// limit left can be told from what a running test uses (removeLeftovers).
class ScratchDirectory {
 public:
  explicit ScratchDirectory(ScratchPlace place = ScratchPlace::temporary);
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view content);
std::string readFile(const std::filesystem::path& path);

/// Makes `path` a file of `size` zero bytes, sparse: it takes no room.
void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size);

/// The names in `directory`, sorted.
std::vector<std::string> listDirectory(const std::filesystem::path& directory);

/// The value of extended attribute `name`, or nothing when the file has none.
std::optional<std::string> readAttribute(const std::filesystem::path& path,
                                         const char* name);

/// A file system mounted at `where` (created if need be) for the object's
/// lifetime. Mounting needs root; check mounted().
class MountedFileSystem {
 public:
  MountedFileSystem(const std::filesystem::path& where, const char* type,
                    const char* source = "none", const char* options = nullptr);
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem();
  [[nodiscard]] bool mounted() const { return mounted_; }
  /// Makes the mount read-only.
  bool remountReadOnly();

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

/// A file system that a tool mounts at `where` (created if need be): the
/// `mount` words run with `where` added last, as for mount(8) or a FUSE
/// program. At the end `unmount` runs, again with `where` added last (a FUSE
/// daemon leaves once its mount is gone); where that fails, the mount is
/// detached.
class ToolMount {
 public:
  ToolMount(std::vector<std::string> mount, const std::filesystem::path& where,
            std::vector<std::string> unmount = {"umount"});
  ToolMount(const ToolMount&) = delete;
  ToolMount& operator=(const ToolMount&) = delete;
  ~ToolMount();
  /// The mount tool's exit status, or 128 + the signal that ended it.
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] bool mounted() const { return status_ == 0; }

 private:
  std::filesystem::path where_;
  std::vector<std::string> unmount_;
  int status_;
};

/// Writes `path` until its file system has no byte left.
void fillFileSystem(const std::filesystem::path& path);

/// Removes what tests that have ended left in the scratch places (a test
/// killed at its time limit cleans up nothing): each scratch directory whose
/// process is gone, after the processes that work in it or on its files (a
/// FUSE daemon) are ended, the shares served from it stopped with the tools
/// in `toolsDirectory` (share, desktop_share), and the mounts in it
/// detached. Scratch directories of running processes are left alone.
/// Returns the directories removed.
std::vector<std::filesystem::path> removeLeftovers(
    const std::filesystem::path& toolsDirectory);

}  // namespace picstamp::test
