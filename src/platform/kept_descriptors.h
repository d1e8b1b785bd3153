// Descriptors that hints on an NFS share open and keep for their file's own
// turn, and the close of one beside the rename that follows its read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace picstamp {

/// Linux's NFS client lets a second open of a file go without asking the
/// server only under a read delegation, and hands that delegation back
/// before it links the file: a round trip on picstamp's own path. A hint
/// that opens its file asking for no delegation (NFS 4.1 and later) and
/// keeps the descriptor spares both, once the file's own turn reads through
/// it. The close of that descriptor (the share's CLOSE) then goes beside the
/// link, and must end before the old name is removed: the client renames a
/// removed name whose file is still open to `.nfs…` instead.
///
/// Only ever a saving: a file whose descriptor was not kept, or was let go,
/// is opened by name as anywhere else. Hints keep descriptors from their own
/// threads; picstamp's thread takes them, closes them and releases names.
class KeptDescriptors {
 public:
  /// More than a share's hints reach ahead, so that only descriptors whose
  /// turn went by without them (a file that could not be read, a name that
  /// came to hold another file) are let go.
  static constexpr std::size_t atMost = 16;

  /// A hint's descriptor on its way at `path`, from before the hint opens
  /// anything until it has kept or closed all it opened (this is
  /// destroyed). Meanwhile take and releasePath at `path` wait for it, so
  /// that no name is removed while a hint still holds its file open. `path`
  /// outlives it.
  class OnItsWay {
   public:
    OnItsWay(KeptDescriptors& all, const char* path);
    OnItsWay(const OnItsWay&) = delete;
    OnItsWay& operator=(const OnItsWay&) = delete;
    ~OnItsWay();

    /// Keeps `fd`, opened at the path on `file`. When `atMost` are kept
    /// already, the oldest is closed.
    void keep(const FileId& file, int fd);

   private:
    friend class KeptDescriptors;
    KeptDescriptors& all_;
    const char* path_;
    OnItsWay* next_ = nullptr;
  };

  /// `closes` says how a close beside runs: on a thread of its own, or
  /// (for tests) only once it is waited for.
  explicit KeptDescriptors(std::launch closes = std::launch::async)
      : closes_(closes) {}
  KeptDescriptors(const KeptDescriptors&) = delete;
  KeptDescriptors& operator=(const KeptDescriptors&) = delete;
  /// Waits for the close beside, and closes every descriptor still kept.
  ~KeptDescriptors();

  /// The descriptor kept at `path` for `file`, now the caller's; -1 when
  /// there is none. Waits while a hint's descriptor is on its way there.
  int take(const char* path, const FileId& file);

  /// Closes `fd` on a thread of its own (here, when no thread can be had),
  /// after the close begun beside before it has ended.
  void closeBeside(int fd);

  /// Before the name `path` is removed: the close begun beside has ended,
  /// no hint's descriptor is on its way at `path`, and every descriptor kept
  /// there is closed.
  void releasePath(const char* path);

  /// How many calls wait for a hint's descriptor on its way. Tests read it
  /// instead of waiting a while.
  std::size_t waiting();

 private:
  struct Kept {
    std::string path;
    FileId file;
    int fd = -1;
  };

  // Waits, with `lock` held on mutex_, while a descriptor is on its way at
  // `path`.
  void waitForHints(std::unique_lock<std::mutex>& lock, const char* path);

  std::mutex mutex_;
  std::condition_variable arrived_;
  // Guarded by mutex_.
  std::vector<Kept> kept_;  // oldest first
  OnItsWay* onItsWay_ = nullptr;
  std::size_t waiting_ = 0;

  std::launch closes_;
  std::future<void> closing_;  // picstamp's thread's own
};

}  // namespace picstamp
