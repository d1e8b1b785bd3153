// The FileSystem of a Linux machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/file_system.h"
#include "platform/rename_no_replace.h"

namespace picstamp {

/// What the kernel and the file systems met so far tell of the page cache.
/// The look-ahead's thread shares it.
struct PageCacheProbes {
  std::atomic<bool> nowaitRefused{false};     // a read with RWF_NOWAIT was
  std::atomic<bool> withoutCachestat{false};  // the kernel lacks cachestat(2)
};

/// Whether the device of the file last hinted holds a network share, asked
/// once per device: on a share, statfs is itself a round trip. Hints made
/// together share it.
class ShareDevice {
 public:
  bool isShare(int fd, std::uint64_t device);

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> device_;
  bool share_ = false;
};

class PosixFileSystem final : public FileSystem {
 public:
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
  PageCacheProbes probes_;
  ShareDevice shareDevice_;          // the hints' own
  RenameMethodCache renameMethods_;  // the renames' own, on the main thread
};

}  // namespace picstamp
