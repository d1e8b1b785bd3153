/*
 * Runs a queue of comments under one mutex and one condition variable. The caller's thread appends
 * at the back, marks held comments ready in groups, and removes stored ones from the front as it
 * writes their lines; the threads in run() take ready ones and store them. The held comments are
 * the last held_ entries of the queue. start() must have succeeded before store(), and finish()
 * must come before destruction if no comment or line is to be lost.
 */
#include "comment_writer.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

#include "comment.h"

namespace picstamp {

CommentWriter::~CommentWriter() {
  {
    std::unique_lock lock(mutex_);
    // A thread may still be reading a comment's fields.
    changed_.wait(lock, [this] {
      // Held comments are not waited for: nobody will begin them any more, so the wait would never
      // end.
      return std::none_of(comments_.begin(), comments_.end(),
                          [](const Comment& comment) {
                            return comment.state == State::ready ||
                                   comment.state == State::storing;
                          });
    });
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool CommentWriter::start(std::size_t together) {
  together_ = together;
  threads_.reserve(together);
  try {
    while (threads_.size() < together) {
      threads_.emplace_back(&CommentWriter::run, this);
    }
  } catch (const std::exception&) {
    // Fewer threads store the comments in turn; with none, nothing does.
  }
  return !threads_.empty();
}

void CommentWriter::write(std::string_view lines) {
  std::unique_lock lock(mutex_);
  writeStored(lock);
  if (comments_.empty()) {
    // Storing threads need the mutex to report back, so it is not kept during output.
    lock.unlock();
    output_.write(lines);
  } else {
    comments_.back().after.append(lines);
  }
}

void CommentWriter::store(std::string path, std::string text,
                          const FileId& file) {
  std::unique_lock lock(mutex_);
  assert(!threads_.empty());  // without them nothing would store it
  writeStored(lock);
  Comment& added = comments_.emplace_back();
  added.path = std::move(path);
  added.text = std::move(text);
  added.file = file;
  // With together_ at 6, five calls return at once; the sixth waits until the earlier comments are
  // stored, then begins all six.
  if (++held_ < together_) return;
  // One group at a time: the memory and the requests in flight stay
  // bounded however slow the server is.
  changed_.wait(lock, [this] {
    return std::none_of(
        comments_.begin(), firstHeld(),
        [](const Comment& comment) { return comment.state != State::stored; });
  });
  beginHeld(lock);
}

void CommentWriter::waitForCommentOn(const FileId& file) {
  std::unique_lock lock(mutex_);
  const auto on = std::find_if(
      comments_.begin(), comments_.end(), [&](const Comment& comment) {
        return comment.file == file && comment.state != State::stored;
      });
  if (on == comments_.end()) return;
  const Comment& comment = *on;
  // A held comment is taken by no thread, so waiting without this would hang. It begins the whole
  // held group, however small.
  if (comment.state == State::held) beginHeld(lock);
  waitUntilStored(lock, comment);
}

void CommentWriter::finish() {
  std::unique_lock lock(mutex_);
  beginHeld(lock);
  while (!comments_.empty()) {
    // Once the front is stored, writeStored removes at least that one, so the loop ends.
    waitUntilStored(lock, comments_.front());
    writeStored(lock);
  }
}

// The unused parameter makes callers show that they hold the mutex.
void CommentWriter::beginHeld(std::unique_lock<std::mutex>& /*lock*/) {
  if (held_ == 0) return;
  for (auto comment = firstHeld(); comment != comments_.end(); ++comment) {
    comment->state = State::ready;
  }
  // Reset only after the loop, because firstHeld() counts back from the end by held_.
  held_ = 0;
  changed_.notify_all();
}

std::deque<CommentWriter::Comment>::iterator CommentWriter::firstHeld() {
  return comments_.end() - static_cast<std::ptrdiff_t>(held_);
}

void CommentWriter::waitUntilStored(std::unique_lock<std::mutex>& lock,
                                    const Comment& comment) {
  changed_.wait(lock, [&] { return comment.state == State::stored; });
}

void CommentWriter::writeStored(std::unique_lock<std::mutex>& lock) {
  std::string lines;
  // Stops at the first unfinished comment to keep the report's order: of stored, storing, stored,
  // only the first is written.
  while (!comments_.empty() && comments_.front().state == State::stored) {
    lines.append(comments_.front().lines);
    lines.append(comments_.front().after);
    comments_.pop_front();
  }
  if (lines.empty()) return;
  lock.unlock();
  output_.write(lines);
  lock.lock();
}

void CommentWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    Comment* next = nullptr;
    changed_.wait(lock, [&] {
      const auto ready = std::find_if(
          comments_.begin(), comments_.end(),
          [](const Comment& comment) { return comment.state == State::ready; });
      // A pointer, not an iterator: appending to a deque invalidates its iterators but not
      // references to its elements.
      if (ready != comments_.end()) next = &*ready;
      return next != nullptr || stopping_;
    });
    if (next == nullptr) return;
    // Set before unlocking, so that no other thread picks the same comment.
    next->state = State::storing;
    lock.unlock();
    // Only this thread touches the comment's fields while it is storing.
    std::string lines;
    writeCommentEA(next->path.c_str(), next->text, fileSystem_, lines);
    lock.lock();
    next->lines = std::move(lines);
    next->state = State::stored;
    changed_.notify_all();
  }
}

}  // namespace picstamp
