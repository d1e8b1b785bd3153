// Descriptors that hints on an NFS share open and keep for their file's own
// turn, and the close of one beside the rename that follows its read.
#pragma once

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
/// that opens its file asking for no delegation and keeps the descriptor
/// spares both, once the file's own turn reads through it. The close of
/// that descriptor (the share's CLOSE) then goes beside the link, and must
/// end before the old name is removed: the client renames a removed name
/// whose file is still open to `.nfs…` instead.
///
/// Only ever a saving: a file whose descriptor was not kept, or was let go,
/// is opened by name as anywhere else. Hints keep descriptors from their own
/// threads; picstamp's thread takes them and closes them.
class KeptDescriptors {
 public:
  /// More than a share's hints reach ahead, so that only descriptors whose
  /// turn went by without them (a file that could not be read) are let go.
  static constexpr std::size_t atMost = 16;

  /// `closes` says how a close beside runs: on a thread of its own, or
  /// (for tests) only once it is waited for.
  explicit KeptDescriptors(std::launch closes = std::launch::async)
      : closes_(closes) {}
  KeptDescriptors(const KeptDescriptors&) = delete;
  KeptDescriptors& operator=(const KeptDescriptors&) = delete;
  /// Waits for the close beside, and closes every descriptor still kept.
  ~KeptDescriptors();

  /// Keeps `fd`, opened at `path` on `file`. When `atMost` are kept already,
  /// the oldest is closed.
  void keep(const char* path, const FileId& file, int fd);

  /// The descriptor kept at `path` for `file`, now the caller's; -1 when
  /// there is none.
  int take(const char* path, const FileId& file);

  /// Closes `fd` on a thread of its own (here, when no thread can be had),
  /// after the close begun beside before it has ended.
  void closeBeside(int fd);

  /// Before the name `path` is removed: the close begun beside has ended,
  /// and every descriptor kept at `path` is closed.
  void releasePath(const char* path);

 private:
  struct Kept {
    std::string path;
    FileId file;
    int fd = -1;
  };

  std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first; guarded by mutex_
  std::launch closes_;
  std::future<void> closing_;  // picstamp's thread's own
};

}  // namespace picstamp
