// What hints on a share keep until picstamp reaches their files: on NFS the
// descriptors they opened, on SMB the files' bytes as the server holds them;
// and the close of a kept descriptor while the rename that follows its read
// goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_system_kind.h"

namespace picstamp {

/// Linux's NFS client lets a second open of a file go without asking the
/// server only under a read delegation, and hands that delegation back
/// before it links the file: a round trip on picstamp's own path. A hint
/// that opens its file asking for no delegation (NFS 4.1 and later) and
/// keeps the descriptor spares both, once picstamp reads the file through
/// it. The close of that descriptor (the share's CLOSE) then goes on a
/// thread of its own during the link, and must end before the old name is
/// removed: the client renames a removed name whose file is still open to
/// `.nfs…` instead.
///
/// Linux's SMB client may answer a read from another file's pages
/// (FileSystemKind::readsPastClientCache), so there every read goes to the
/// server; a hint reads its file whole on its own thread and keeps the
/// bytes, and picstamp takes them when it reaches the file instead of
/// waiting for its own reads' round trips.
///
/// Only ever a saving: a file whose descriptor or bytes were not kept, or
/// were let go, is opened by name as anywhere else.
///
/// Threads: hints are pending and keep descriptors on their own threads,
/// and wait for nothing here; picstamp's thread takes them, closes them and
/// releases names, and waits only for a pending hint at the same name to
/// end (its opens, its probe and its hint to the kernel) and for the close
/// begun before its own.
class KeptDescriptors {
 public:
  /// More than a share's hints reach ahead, so that only descriptors that
  /// picstamp passed by without taking them (a file that could not be read, a
  /// name that came to hold another file) are let go (checked in
  /// share_settings.h).
  static constexpr std::size_t atMost = 16;

  /// A hint at `path` that may keep a descriptor there, from before it
  /// opens anything until it has kept or closed all it opened (this is
  /// destroyed). Meanwhile take and releasePath at `path` wait for it, so
  /// that no name is removed while a hint still holds its file open. Any
  /// spelling of the same entry (`a.jpg`, `./a.jpg`) is the same path here.
  class PendingHint {
   public:
    PendingHint(KeptDescriptors& all, const char* path);
    PendingHint(const PendingHint&) = delete;
    PendingHint& operator=(const PendingHint&) = delete;
    ~PendingHint();

    /// Keeps `fd`, opened at the path on `file`. When `atMost` are kept
    /// already, the oldest is closed.
    void keep(const FileId& file, int fd);

    /// Keeps `bytes`, all of the file `file` as read at the path from the
    /// server, in the same way.
    void keepBytes(const FileId& file, std::vector<char> bytes);

    /// The hint will keep nothing: nothing need wait for it any longer.
    void letGo();

   private:
    friend class KeptDescriptors;
    KeptDescriptors& all_;
    std::string entry_;  // the entry its path names
    bool listed_ = true;
    PendingHint* next_ = nullptr;  // guarded by all_.mutex_
  };

  /// `closes` says how a close in the background runs: on a thread of its
  /// own, or (for tests) only once it is waited for.
  explicit KeptDescriptors(std::launch closes = std::launch::async)
      : closes_(closes) {}
  KeptDescriptors(const KeptDescriptors&) = delete;
  KeptDescriptors& operator=(const KeptDescriptors&) = delete;
  /// Waits for the close in the background, and closes every descriptor
  /// still kept.
  ~KeptDescriptors();

  /// The descriptor kept at `path` for `file`, now the caller's; -1 when
  /// there is none. Waits while a hint is pending there.
  int take(const char* path, const FileId& file);

  /// The bytes kept at `path` for `file`, now the caller's; nothing when
  /// there are none. Waits while a hint is pending there.
  std::optional<std::vector<char>> takeBytes(const char* path,
                                             const FileId& file);

  /// Closes `fd` on a thread of its own (here, when no thread can be had),
  /// once the close begun before it has ended: the close then goes on
  /// during the rename that follows the file's read.
  void closeInBackground(int fd);

  /// Before the name `path` is removed: the close begun in the background
  /// has ended, no hint is pending at `path`, and every descriptor kept
  /// there is closed (and any bytes let go).
  void releasePath(const char* path);

  /// How many calls wait for a pending hint. Tests read it instead of
  /// waiting a while.
  std::size_t waiting();

 private:
  // Paths are matched by the entry they name, however spelt.
  struct Kept {
    std::string entry;
    FileId file;
    int fd = -1;              // -1 where the bytes are kept instead
    std::vector<char> bytes;  // kept on SMB
  };

  // Keeps `kept`, closing the oldest when `atMost` are kept already.
  void add(Kept kept);
  // Takes out the one kept at `path` for `file` that `matches`.
  template <typename Matches>
  std::optional<Kept> takeOut(const char* path, const FileId& file,
                              Matches matches);

  // Waits, with `lock` held on mutex_, while a hint is pending at the entry
  // `entry` (a path spelt as Kept::entry is).
  void waitForHints(std::unique_lock<std::mutex>& lock,
                    const std::string& entry);
  // Waits for the close begun in the background to end.
  void waitForClose();

  std::mutex mutex_;
  std::condition_variable arrived_;  // a pending hint ended
  // Guarded by mutex_.
  std::vector<Kept> kept_;  // oldest first
  PendingHint* pending_ = nullptr;
  std::size_t waiting_ = 0;

  const std::launch closes_;
  std::mutex closingMutex_;
  std::future<void> closing_;  // guarded by closingMutex_
};

}  // namespace picstamp
