// The comments of files that now bear their stamp names, stored on threads
// of their own while picstamp reads and renames the next files: on a share
// the attribute's requests then wait for the server beside the next files'
// links and unlinks, which hold the directory, instead of after them.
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

/// Stores comments, a group of them at a time, and writes the
/// report in the order of the sequential run: lines handed to `write` after
/// a comment wait until that comment's own lines are out; with no comment
/// in hand (or the threads never started) they go straight out.
///
/// Safe only while the next files' steps cannot change what a comment's
/// path names: the path must be one that the rename found holding the file
/// that was read (the file was renamed to it, or already bore it), and a
/// file is not renamed while its own comment is still to be stored (see
/// `waitForCommentOn`). The next files' other steps change no name.
///
/// All but the threads' own work is done on the caller's thread, which
/// alone writes to the output.
class CommentWriter {
 public:
  CommentWriter(FileSystem& fileSystem, Output& output)
      : fileSystem_(fileSystem), output_(output) {}
  /// Waits for the comments being stored and ends the threads; comments
  /// not yet begun and the lines behind them are dropped (see `finish`).
  ~CommentWriter();
  CommentWriter(const CommentWriter&) = delete;
  CommentWriter& operator=(const CommentWriter&) = delete;

  /// Starts the threads that store `together` comments at a time; false
  /// when none can be had, and then nothing is stored here.
  bool start(std::size_t together);

  /// Writes `lines` to the output, or keeps them behind the comments handed
  /// over before them.
  void write(std::string_view lines);

  /// Hands over the comment `text`, to be stored on `path`, which names the
  /// file `file`. It is begun with the ones before it once a group is in
  /// hand, or when something has to wait for it.
  void store(std::string path, std::string text, const FileId& file);

  /// Waits until a comment in hand on the file `file` is stored: called
  /// before that file is renamed again.
  void waitForCommentOn(const FileId& file);

  /// Stores every comment in hand and writes every line kept.
  void finish();

 private:
  // held: waits for more to begin with; ready: begun, for any thread to
  // take; storing: a thread has it; stored: its lines wait for the ones
  // before them.
  enum class State { held, ready, storing, stored };
  struct Comment {
    std::string path;
    std::string text;
    FileId file;
    State state = State::held;
    std::string lines;  // its own report lines, once stored
    std::string after;  // the report lines handed over after it
  };

  void run();
  std::deque<Comment>::iterator firstHeld();
  void beginHeld(std::unique_lock<std::mutex>& lock);
  void waitUntilStored(std::unique_lock<std::mutex>& lock,
                       const Comment& comment);
  void writeStored(std::unique_lock<std::mutex>& lock);

  FileSystem& fileSystem_;
  Output& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // In the order they were handed over; references stay valid while newer
  // ones are added, and a comment leaves only once stored and written.
  std::deque<Comment> comments_;
  std::size_t held_ = 0;
  std::size_t together_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace picstamp
