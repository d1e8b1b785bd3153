// Folders whose reads can be held: while held, nothing that the page cache
// lacks can be read from them, however fast the disk under them is. A test
// of a read that must miss the page cache holds the folder, so that the
// read cannot be answered while picstamp asks whether it would wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "scratch.h"

namespace picstamp::test {

/// An ext4 image mounted at `where` (created) through fuse2fs, whose daemon
/// this process starts and can stop. Its own files and those of a file
/// system on an image in it (through a loop device, or a FUSE daemon of its
/// own) are read through that daemon. Mounting needs root: check failure.
class HeldFolder {
 public:
  explicit HeldFolder(const std::filesystem::path& where);
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
  /// Why the folder could not be made; none once it is mounted.
  [[nodiscard]] const std::optional<std::string>& failure() const {
    return failure_;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return where_; }

  /// Stops the daemon, and continues it once some thread waits in a read of
  /// `file` (which must exist), or at release(). Drop `file` and the images
  /// under it from the page cache first.
  void holdUntilReadOf(const std::filesystem::path& file);
  /// Continues the daemon if need be; whether a read of the file waited for
  /// it. A read that never waits is let go after 30 seconds (a hang made a
  /// failure).
  bool release();

 private:
  std::filesystem::path where_;
  std::filesystem::path image_;
  pid_t daemon_ = -1;
  std::optional<std::string> failure_;
  std::thread watcher_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> waited_ = false;
};

/// An ext4 disk mounted at `where` (created) from an image in a HeldFolder
/// at `where` + ".held": a disk, read through the kernel's own driver, whose
/// device can be held.
class HeldDisk {
 public:
  explicit HeldDisk(const std::filesystem::path& where);
  HeldDisk(const HeldDisk&) = delete;
  HeldDisk& operator=(const HeldDisk&) = delete;
  ~HeldDisk();
  /// Why the disk could not be made; none once it is mounted.
  [[nodiscard]] const std::optional<std::string>& failure() const {
    return failure_;
  }
  /// Drops `file`, on the disk, and the disk's image from the page cache;
  /// false when the file stays.
  bool dropFromPageCache(const std::filesystem::path& file);
  [[nodiscard]] HeldFolder& folder() { return folder_; }

 private:
  HeldFolder folder_;
  std::filesystem::path image_;
  std::optional<std::string> failure_;
  std::optional<ToolMount> disk_;  // gone before the folder under it
};

/// Skips the test, saying why, unless `failure` is empty (fails it where
/// every file-system test must run). Callers return when it skipped.
void skipUnlessHeld(const std::optional<std::string>& failure);

}  // namespace picstamp::test
