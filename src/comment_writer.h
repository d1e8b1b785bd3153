// The comment of one file stored on a thread of its own while picstamp reads
// and renames the next: on a share the attribute's requests then wait for
// the server beside the next file's link and unlink, which hold the
// directory, instead of after them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_system.h"

namespace picstamp {

/// Stores one comment at a time. Its report lines are kept until `finish`,
/// so that they reach the output in the order of the sequential run.
///
/// Safe only while the next file's steps cannot change what the comment's
/// path names: the path must be one that the rename found holding the file
/// that was read (the file was renamed to it, or already bore it), and a
/// file is not renamed while its own comment is stored (see
/// `waitForCommentOn`). The next file's other steps change no name.
class CommentWriter {
 public:
  explicit CommentWriter(FileSystem& fileSystem) : fileSystem_(fileSystem) {}
  /// Waits for the comment in hand, if any, and ends the thread.
  ~CommentWriter();
  CommentWriter(const CommentWriter&) = delete;
  CommentWriter& operator=(const CommentWriter&) = delete;

  /// Starts the thread; false when none can be had, and then nothing is
  /// stored here.
  bool start();

  /// Hands over the comment `text`, to be stored on `path`, which names the
  /// file `file`. The previous comment must have been finished.
  void store(std::string path, std::string text, const FileId& file);

  /// Waits until the comment in hand, when it is on the file `file`, is
  /// stored: called before that file is renamed again.
  void waitForCommentOn(const FileId& file);

  /// Waits for the comment in hand, if any, then appends its report lines
  /// to `out`.
  void finish(std::string& out);

 private:
  // idle: no comment in hand; storing: the thread has it; stored: its
  // lines wait for finish(); stopping: the thread is to return.
  enum class State { idle, storing, stored, stopping };
  void run();

  FileSystem& fileSystem_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::idle;
  std::string path_;
  std::string text_;
  FileId file_;
  std::string lines_;
  std::thread thread_;
};

}  // namespace picstamp
