#include "comment_writer.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "comment.h"

namespace picstamp {

CommentWriter::~CommentWriter() {
  {
    std::unique_lock lock(mutex_);
    // A thread may still be reading a comment's fields.
    stored_.wait(lock, [this] {
      return std::none_of(comments_.begin(), comments_.end(),
                          [](const Pending& comment) {
                            return comment.state == State::ready ||
                                   comment.state == State::storing;
                          });
    });
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool CommentWriter::start(std::size_t threads) {
  // threads_ is the caller's own: no lock.
  try {
    threads_.reserve(threads);
    while (threads_.size() < threads) {
      threads_.emplace_back(&CommentWriter::run, this);
    }
  } catch (const std::exception&) {
    // Fewer threads store the comments in turn; with none, each is stored
    // at once.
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

void CommentWriter::store(Comment comment, std::string& out) {
  // Only there did the rename itself find the path holding the file that
  // was read. After a failed rename it may name nothing yet, and a name
  // left taken by another file may change under another machine: what the
  // comment finds there must not depend on the next files' steps.
  if (threads_.empty() || comment.groupSize == 0 ||
      !atNewPath(comment.rename)) {
    writeCommentEA(comment.path.c_str(), comment.text, fileSystem_, out);
    return;
  }
  write(out);
  out.clear();
  std::unique_lock lock(mutex_);
  writeStored(lock);
  // The comments waiting from a folder of other groups go as a group of
  // their own.
  if (firstWaitingForGroup() != comments_.end() &&
      comments_.back().groupSize != comment.groupSize) {
    beginGroupOnceEarlierStored(lock);
  }
  Pending& added = comments_.emplace_back();
  added.path = std::move(comment.path);
  added.text = std::move(comment.text);
  added.file = comment.file;
  added.groupSize = comment.groupSize;
  if (static_cast<std::size_t>(comments_.end() - firstWaitingForGroup()) <
      comment.groupSize) {
    return;
  }
  beginGroupOnceEarlierStored(lock);
}

void CommentWriter::beginGroupOnceEarlierStored(
    std::unique_lock<std::mutex>& lock) {
  // One group at a time: the memory and the requests in flight stay
  // bounded however slow the server is.
  stored_.wait(lock, [this] {
    return std::all_of(
        comments_.begin(), firstWaitingForGroup(),
        [](const Pending& earlier) { return earlier.state == State::stored; });
  });
  beginGroup(lock);
}

std::size_t CommentWriter::waitingForGroup() {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(comments_.end() - firstWaitingForGroup());
}

void CommentWriter::waitForCommentOn(const FileId& file) {
  std::unique_lock lock(mutex_);
  const auto on = std::find_if(
      comments_.begin(), comments_.end(), [&](const Pending& comment) {
        return comment.file == file && comment.state != State::stored;
      });
  if (on == comments_.end()) return;
  const Pending& comment = *on;
  if (comment.state == State::waitingForGroup) beginGroup(lock);
  waitUntilStored(lock, comment);
}

void CommentWriter::finish() {
  std::unique_lock lock(mutex_);
  beginGroup(lock);
  while (!comments_.empty()) {
    waitUntilStored(lock, comments_.front());
    writeStored(lock);
  }
}

std::deque<CommentWriter::Pending>::iterator
CommentWriter::firstWaitingForGroup() {
  auto first = comments_.end();
  while (first != comments_.begin() &&
         std::prev(first)->state == State::waitingForGroup) {
    --first;
  }
  return first;
}

void CommentWriter::beginGroup(std::unique_lock<std::mutex>& /*lock*/) {
  std::size_t begun = 0;
  for (auto comment = firstWaitingForGroup(); comment != comments_.end();
       ++comment) {
    comment->state = State::ready;
    ++begun;
  }
  // As many threads as there are comments to take, and no more.
  if (begun >= threads_.size()) {
    ready_.notify_all();
  } else {
    for (; begun > 0; --begun) ready_.notify_one();
  }
}

void CommentWriter::waitUntilStored(std::unique_lock<std::mutex>& lock,
                                    const Pending& comment) {
  stored_.wait(lock, [&] { return comment.state == State::stored; });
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
    Pending* next = nullptr;
    ready_.wait(lock, [&] {
      const auto ready = std::find_if(
          comments_.begin(), comments_.end(),
          [](const Pending& comment) { return comment.state == State::ready; });
      if (ready != comments_.end()) next = &*ready;
      return next != nullptr || stopping_;
    });
    if (next == nullptr) return;
    next->state = State::storing;
    lock.unlock();
    // Only this thread touches the comment's fields while it is storing.
    std::string lines;
    writeCommentEA(next->path.c_str(), next->text, fileSystem_, lines);
    lock.lock();
    next->lines = std::move(lines);
    next->state = State::stored;
    // Only the caller's thread waits for a comment to be stored.
    stored_.notify_one();
  }
}

}  // namespace picstamp
