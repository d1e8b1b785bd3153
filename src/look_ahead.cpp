#include "look_ahead.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace picstamp {

std::size_t shareReach(std::optional<std::chrono::nanoseconds> perFile,
                       const LookAheadBounds& bounds) {
  const std::size_t most = std::max<std::size_t>(bounds.shareFiles, 1);
  // Until the pace is known, a batch of two hints cannot go far wrong.
  if (!perFile) return std::min<std::size_t>(2, most);
  if (perFile->count() <= 0) return most;
  const auto files = static_cast<std::uint64_t>(bounds.shareHorizon / *perFile);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(files, 1, static_cast<std::uint64_t>(most)));
}

PrefetchWindow::PrefetchWindow(std::span<const char* const> names,
                               FileSystem& fileSystem, LookAheadBounds bounds)
    : names_(names),
      fileSystem_(fileSystem),
      bounds_(bounds),
      hintedBytes_(std::max<std::size_t>(bounds.files, 1)),
      batch_(std::max<std::size_t>(bounds.shareFiles, 1)),
      shareReach_(shareReach(std::nullopt, bounds)) {}

std::size_t PrefetchWindow::filesBound() const {
  const std::size_t share = std::min(shareReach_, batch_.size());
  return onShare_ ? std::min(bounds_.files, share) : bounds_.files;
}

bool PrefetchWindow::take(const Prefetch& hint) {
  hintedBytes_[(head_ + count_) % hintedBytes_.size()] = hint.bytes;
  ++count_;
  bytesAhead_ += hint.bytes;
  ++next_;
  if (hint.outcome != Prefetch::Outcome::skipped) onShare_ = hint.onShare;
  if (hint.outcome == Prefetch::Outcome::started) {
    cachedInARow_ = 0;
  } else if (hint.outcome == Prefetch::Outcome::cached &&
             ++cachedInARow_ == cachedRunToSleep) {
    cachedInARow_ = 0;
    return true;
  }
  return false;
}

void PrefetchWindow::moveTo(std::size_t current) {
  // Files up to the one in hand leave the window.
  while (count_ > 0 && next_ - count_ <= current) {
    bytesAhead_ -= hintedBytes_[head_];
    head_ = (head_ + 1) % hintedBytes_.size();
    --count_;
  }
  next_ = std::max(next_, current + 1);
}

PrefetchWindow::Fill PrefetchWindow::fill(std::size_t current) {
  moveTo(current);
  while (next_ < names_.size() && count_ < filesBound() &&
         bytesAhead_ < bounds_.bytes) {
    const std::int64_t bytesLeft = bounds_.bytes - bytesAhead_;
    if (!onShare_) {
      if (take(fileSystem_.prefetch(names_[next_], bytesLeft))) {
        return Fill::cachedRun;
      }
      continue;
    }
    // Every free place at once, each with its share of the bytes left.
    const std::size_t count =
        std::min(filesBound() - count_, names_.size() - next_);
    const std::span<Prefetch> hints(batch_.data(), count);
    fileSystem_.prefetchTogether(names_.subspan(next_, count),
                                 bytesLeft / static_cast<std::int64_t>(count),
                                 hints);
    bool cachedRun = false;
    for (const Prefetch& hint : hints) cachedRun = take(hint) || cachedRun;
    if (cachedRun) return Fill::cachedRun;
  }
  return next_ >= names_.size() ? Fill::ended : Fill::full;
}

LookAhead::LookAhead(std::span<const char* const> names, FileSystem& fileSystem,
                     LookAheadBounds bounds, Clock clock)
    : names_(names), fileSystem_(fileSystem), bounds_(bounds), clock_(clock) {}

LookAhead::~LookAhead() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void LookAhead::advanceTo(std::size_t index) {
  if (!thread_.joinable()) {
    current_ = index;
    return;
  }
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    current_ = index;
    wake = waiting_ && current_ >= wakeAt_;
    if (wake) waiting_ = false;
  }
  if (wake) changed_.notify_one();
}

void LookAhead::onRenamed() {
  // Only picstamp's own thread writes current_: it reads it unlocked.
  advanceTo(current_ + 1);
}

void LookAhead::onCacheMiss() {
  if (unavailable_) return;
  if (!thread_.joinable()) {
    try {
      // Made here, not in the thread, so that the thread allocates nothing.
      window_.emplace(names_, fileSystem_, bounds_);
      thread_ = std::thread(&LookAhead::run, this);
    } catch (const std::exception&) {
      // No memory or no thread to spare: picstamp goes on without hints.
      window_.reset();
      unavailable_ = true;
    }
    return;
  }
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    ++misses_;
    wake = asleep_;
    asleep_ = false;
  }
  if (wake) changed_.notify_one();
}

void LookAhead::run() {
  // Where picstamp was at the last fill, and when: its pace sets how far
  // hints on a share reach.
  std::optional<std::pair<std::size_t, std::chrono::steady_clock::time_point>>
      lastFill;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::size_t current = current_;
    const std::uint64_t misses = misses_;
    lock.unlock();
    if (!lastFill || current > lastFill->first) {
      const auto now = clock_();
      if (lastFill) {
        const auto files = static_cast<std::chrono::steady_clock::rep>(
            current - lastFill->first);
        window_->setShareReach(
            shareReach((now - lastFill->second) / files, bounds_));
      }
      lastFill.emplace(current, now);
    }
    const PrefetchWindow::Fill fill = window_->fill(current);
    lock.lock();
    if (fill == PrefetchWindow::Fill::ended) {
      ended_ = true;
      return;
    }
    if (fill == PrefetchWindow::Fill::cachedRun) {
      // Asleep until the next cache miss, unless one came meanwhile.
      asleep_ = true;
      changed_.wait(lock, [&] { return stopping_ || misses_ != misses; });
      asleep_ = false;
      continue;
    }
    // Refill once a quarter of the window has been used, not after every
    // file, to wake this thread (and make picstamp wake it) rarely. On a
    // share, once two thirds have: the refill then hints that many at once.
    const std::size_t ahead = window_->filesAhead();
    wakeAt_ =
        current + std::max<std::size_t>(
                      1, window_->onShare() ? ahead - ahead / 3 : ahead / 4);
    waiting_ = true;
    changed_.wait(lock, [this] { return stopping_ || current_ >= wakeAt_; });
    waiting_ = false;
  }
}

LookAhead::Activity LookAhead::activity() {
  if (!thread_.joinable()) return Activity::none;
  const std::lock_guard lock(mutex_);
  if (ended_) return Activity::ended;
  return waiting_ || asleep_ ? Activity::idle : Activity::hinting;
}

}  // namespace picstamp
