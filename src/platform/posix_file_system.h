// The FileSystem of a Linux machine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/file_system.h"
#include "platform/file_system_kind.h"
#include "platform/kept_descriptors.h"
#include "platform/missing_calls.h"
#include "platform/rename_no_replace.h"

namespace picstamp {

/// What the kernel and the file systems met so far tell of the page cache.
/// The look-ahead's thread shares it.
struct PageCacheProbes {
  /// Reads with RWF_NOWAIT are not offered.
  std::atomic<bool> nowaitRefused{false};
  /// The kernel lacks cachestat(2).
  std::atomic<bool> withoutCachestat{false};

  /// Where neither tells (before Linux 4.14, on a disk), picstamp's reads
  /// ask a mapping of the file (mincore(2), which every kernel has; three
  /// calls) instead: of the first file read, then of every third while they
  /// are cold, the gap doubling while they are warm up to 64 files. A warm
  /// file so costs at most one call, and a cold stretch after a warm one is
  /// found within 64 files (a judgement: the look-ahead gains most from the
  /// first few hundred). Whether the file read now is to be asked.
  bool mappedProbeDue();
  /// What the file that mappedProbeDue chose showed.
  void mappedProbeShowed(bool cached);

 private:
  static constexpr std::uint32_t nearestMappedProbes = 3;
  static constexpr std::uint32_t farthestMappedProbes = 64;
  // picstamp's thread alone reads files, so alone asks these.
  std::uint32_t filesToMappedProbe_ = 0;
  std::uint32_t mappedProbeGap_ = nearestMappedProbes;
};

/// The files open for reading and those that hints are opening, so that a
/// hint never opens a file while it is read. Through FUSE an open drops the
/// file's pages from the page cache unless the daemon keeps them (fusefat
/// does not); the kernel then fetches them again through the reader's
/// handle, and fusefat answers a read that goes back within the cluster
/// where that handle stopped from the wrong place: zeros, or a short read
/// that shrinks the file. Shared by the reading thread and the hints'; here
/// a hint never waits, and a reading waits only while a hint is inside its
/// open of the same file.
class ReadsAndHints {
 public:
  /// A file open for reading, listed for its lifetime.
  class Reading {
   public:
    /// Waits while a hint is inside its open of the file `fd` reads.
    Reading(ReadsAndHints& all, int fd);
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading();

   private:
    friend class ReadsAndHints;
    ReadsAndHints& all_;
    int fd_;
    // Guarded by all_.mutex_.
    std::optional<FileId> file_;  // taken once a hint asks
    Reading* next_ = nullptr;
  };

  /// A hint's open of `file`, listed for its lifetime unless the file is
  /// being read (or a read file cannot be told): then it must not open.
  class HintOpen {
   public:
    HintOpen(ReadsAndHints& all, const FileId& file);
    HintOpen(const HintOpen&) = delete;
    HintOpen& operator=(const HintOpen&) = delete;
    ~HintOpen();
    [[nodiscard]] bool allowed() const { return allowed_; }

   private:
    friend class ReadsAndHints;
    ReadsAndHints& all_;
    FileId file_;
    bool allowed_ = false;
    HintOpen* next_ = nullptr;  // guarded by all_.mutex_
  };

 private:
  // Called with mutex_ held, which keeps the reading's descriptor open.
  static bool identify(Reading& reading);
  // Takes `item` out of the list that begins at `head`.
  template <typename Item>
  static void remove(Item*& head, Item& item);

  std::mutex mutex_;
  std::condition_variable hintOpened_;  // a hint's open ended
  // Guarded by mutex_.
  Reading* readings_ = nullptr;
  HintOpen* hintOpens_ = nullptr;
};

/// Runs task(0) to task(count - 1) at once, each but the first on a thread
/// of its own; where no thread can be had, one after the other.
void runTogether(std::size_t count,
                 const std::function<void(std::size_t)>& task);

class PosixFileSystem final : public FileSystem {
 public:
  /// Renames through `calls`, and finds a folder's kind through
  /// `kindCalls`: the machine's own unless a test stands in for a share.
  /// Both must outlive the file system.
  explicit PosixFileSystem(
      const RenameCalls& calls = systemRenameCalls(),
      const FileSystemKinds::Calls& kindCalls = systemKindCalls())
      : calls_(calls), kindCalls_(kindCalls) {}
  explicit PosixFileSystem(
      const RenameCalls&& calls,
      const FileSystemKinds::Calls& kindCalls = systemKindCalls()) = delete;

  std::optional<FileStatus> status(const char* path) override;
  std::optional<FileId> identity(const char* path) override;
  std::unique_ptr<InputFile> openForReading(const char* path,
                                            const FileId& file) override;
  Prefetch prefetch(const char* path, std::int64_t maxBytes) override;
  FileSystemKind kindOf(const char* path) override;
  void prefetchTogether(std::span<const char* const> paths,
                        std::int64_t maxBytes,
                        std::span<Prefetch> hints) override;
  RenameResult renameNoReplace(const char* from, const char* to,
                               const FileRead& read) override;
  int setAttribute(const char* path, std::string_view name,
                   std::span<const unsigned char> value) override;

 private:
  // The hint itself; with `pending`, one that may keep its descriptor.
  Prefetch hint(const char* path, std::int64_t maxBytes,
                KeptDescriptors::PendingHint* pending);
  // The hint where reads go past the client's cache: the file read whole
  // and its bytes kept, when it has at most `maxBytes`.
  Prefetch hintPastCache(const char* path, std::int64_t maxBytes,
                         KeptDescriptors::PendingHint& pending);
  // The regular file that the O_PATH descriptor `name` leads to, opened for
  // a hint unless it is being read; with `keep`, asking for no delegation
  // first, and `keep` cleared where that was refused. -1 when not opened.
  int openToHint(int name, const FileId& file, bool& keep);
  // The same with `flags` added; -1 when not opened.
  int openToHintWith(int name, const FileId& file, int flags);
  // The status from stat(2), on a kernel without statx.
  static std::optional<FileStatus> plainStatus(const char* path);

  const RenameCalls& calls_;
  const FileSystemKinds::Calls& kindCalls_;
  // Each shared by picstamp's thread and the hints', under its own lock.
  FileSystemKinds kinds_;
  PageCacheProbes probes_;
  MissingCalls missing_;
  ReadsAndHints readsAndHints_;
  KeptDescriptors kept_;
};

}  // namespace picstamp
