// Where each file's comment is stored, and the one place the report is
// written from. On a share the comments of files that now bear their stamp
// names are stored on threads of their own while picstamp reads and renames
// the next files: the attribute's requests then wait for the server at the
// same time as the next files' links and unlinks, which hold the directory,
// instead of after them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/output.h"

namespace picstamp {

/// Stores comments and writes the report in the order of the sequential
/// run: lines handed to `write` after a comment stored in the background
/// wait until that comment's own lines are out; with no comment pending they
/// go straight out.
///
/// A comment is stored in the background only where that is safe while the
/// next files' steps go on: its path is one that the rename found holding the
/// file that was read (the file was renamed to it, or already bore it), and no
/// file is renamed while its own comment is still to be stored (see
/// `waitForCommentOn`). The next files' other steps change no name. Every
/// other comment is stored at once, on the caller's thread, and so is every
/// comment when no thread was started.
///
/// The caller's thread calls every member and alone writes to the output;
/// the threads only store.
class CommentWriter {
 public:
  CommentWriter(FileSystem& fileSystem, Output& output)
      : fileSystem_(fileSystem), output_(output) {}
  /// Waits for the comments being stored and ends the threads; comments
  /// not yet begun and the lines behind them are dropped (see `finish`).
  ~CommentWriter();
  CommentWriter(const CommentWriter&) = delete;
  CommentWriter& operator=(const CommentWriter&) = delete;

  /// Starts threads, which store comments in the background, until
  /// `threads` run; false when none can be had, and then every comment is
  /// stored at once.
  bool start(std::size_t threads);

  /// How many comments wait for the rest of their group. Tests read it
  /// instead of waiting a while.
  std::size_t waitingForGroup();

  /// Writes `lines` to the output, or keeps them behind the comments handed
  /// over before them.
  void write(std::string_view lines);

  /// A file's comment: the summary `text`, for the file `file`, to be
  /// stored on `path`, after a rename that came to `rename`.
  struct Comment {
    std::string path;
    std::string text;
    FileId file;
    RenameOutcome rename = RenameOutcome::failed;
    /// How many comments begin together where its folder is (shareSettings:
    /// this one and those waiting before it); 0 where each is stored at
    /// once.
    std::size_t groupSize = 0;
  };

  /// Stores `comment`, after the report lines `out` holds so far. In the
  /// background, where that is safe: begun with the ones before it once its
  /// group is complete, or when something has to wait for it, and `out`
  /// written and emptied. Otherwise at once, its report lines appended to
  /// `out`.
  void store(Comment comment, std::string& out);

  /// Waits until a pending comment on the file `file` is stored: called
  /// before that file is renamed again.
  void waitForCommentOn(const FileId& file);

  /// Stores every pending comment and writes every line kept.
  void finish();

 private:
  // waitingForGroup: begins with the rest of its group; ready: begun, for
  // any thread to take; storing: a thread has it; stored: its lines wait
  // for the ones before them. Those waiting for their group are the newest.
  enum class State { waitingForGroup, ready, storing, stored };
  struct Pending {
    std::string path;
    std::string text;
    FileId file;
    std::size_t groupSize = 0;
    State state = State::waitingForGroup;
    std::string lines;  // its own report lines, once stored
    std::string after;  // the report lines handed over after it
  };

  void run();
  std::deque<Pending>::iterator firstWaitingForGroup();
  void beginGroup(std::unique_lock<std::mutex>& lock);
  void beginGroupOnceEarlierStored(std::unique_lock<std::mutex>& lock);
  void waitUntilStored(std::unique_lock<std::mutex>& lock,
                       const Pending& comment);
  void writeStored(std::unique_lock<std::mutex>& lock);

  FileSystem& fileSystem_;
  Output& output_;
  std::vector<std::thread> threads_;  // the caller's own

  std::mutex mutex_;
  std::condition_variable ready_;   // the threads wait: a comment was begun
  std::condition_variable stored_;  // the caller waits: a comment was stored
  // Guarded by mutex_. In the order they were handed over; references stay
  // valid while newer ones are added, and a comment leaves only once stored
  // and written.
  std::deque<Pending> comments_;
  bool stopping_ = false;
};

}  // namespace picstamp
