// The FileSystem of a Linux machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/file_system.h"
#include "platform/rename_no_replace.h"

namespace picstamp {

/// What the kernel and the file systems met so far tell of the page cache.
/// The look-ahead's thread shares it.
struct PageCacheProbes {
  std::atomic<bool> nowaitRefused{
      false};  // reads with RWF_NOWAIT are not offered
  std::atomic<bool> withoutCachestat{false};  // the kernel lacks cachestat(2)
};

/// Whether the device of the file last hinted holds a network share, asked
/// once per device: on a share, statfs is itself a round trip. Hints made
/// together share it.
class ShareDevice {
 public:
  /// `path` names the file, on `device`.
  bool isShare(const RenameCalls& calls, const char* path,
               std::uint64_t device);

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> device_;
  bool share_ = false;
};

/// Runs task(0) to task(count - 1) at once, each but the first on a thread
/// of its own; where no thread can be had, one after the other.
void runTogether(std::size_t count,
                 const std::function<void(std::size_t)>& task);

class PosixFileSystem final : public FileSystem {
 public:
  /// Renames, and asks what holds a file, through `calls`: the machine's own
  /// unless a test stands in for a share.
  explicit PosixFileSystem(const RenameCalls& calls = systemRenameCalls())
      : calls_(calls) {}

  std::optional<FileStatus> status(const char* path) override;
  std::optional<FileId> identity(const char* path) override;
  std::unique_ptr<InputFile> openForReading(const char* path) override;
  Prefetch prefetch(const char* path, std::int64_t maxBytes) override;
  void prefetchTogether(std::span<const char* const> paths,
                        std::int64_t maxBytes,
                        std::span<Prefetch> hints) override;
  int renameNoReplace(const char* from, const char* to) override;
  int setPathInfo(const char* path,
                  std::span<const unsigned char> fea2List) override;

 private:
  const RenameCalls& calls_;
  PageCacheProbes probes_;
  ShareDevice shareDevice_;          // the hints' own
  RenameMethodCache renameMethods_;  // the renames' own, on the main thread
};

}  // namespace picstamp
