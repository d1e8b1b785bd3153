#include "comment_writer.h"

#include <cassert>
#include <exception>
#include <utility>

#include "comment.h"

namespace picstamp {

CommentWriter::~CommentWriter() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::storing; });
    state_ = State::stopping;
  }
  changed_.notify_all();
  thread_.join();
}

bool CommentWriter::start() {
  try {
    thread_ = std::thread(&CommentWriter::run, this);
    return true;
  } catch (const std::exception&) {
    return false;  // no thread to spare
  }
}

void CommentWriter::store(std::string path, std::string text,
                          const FileId& file) {
  {
    const std::lock_guard lock(mutex_);
    // Without the thread nothing would store it; with one in hand, the
    // thread may still be reading the fields.
    assert(thread_.joinable() && state_ == State::idle);
    path_ = std::move(path);
    text_ = std::move(text);
    file_ = file;
    lines_.clear();
    state_ = State::storing;
  }
  changed_.notify_all();
}

void CommentWriter::waitForCommentOn(const FileId& file) {
  std::unique_lock lock(mutex_);
  if (state_ == State::idle || file_ != file) return;
  changed_.wait(lock, [this] { return state_ != State::storing; });
}

void CommentWriter::finish(std::string& out) {
  std::unique_lock lock(mutex_);
  if (state_ == State::idle) return;
  changed_.wait(lock, [this] { return state_ != State::storing; });
  out.append(lines_);
  state_ = State::idle;
}

void CommentWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] {
      return state_ == State::storing || state_ == State::stopping;
    });
    if (state_ == State::stopping) return;
    lock.unlock();
    // Only this thread touches the comment's fields while it is storing.
    std::string lines;
    writeCommentEA(path_.c_str(), text_, fileSystem_, lines);
    lock.lock();
    lines_ = std::move(lines);
    state_ = State::stored;
    changed_.notify_all();
  }
}

}  // namespace picstamp
