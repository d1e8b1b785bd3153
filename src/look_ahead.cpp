/*
 * Keeps a window of upcoming files hinted to the page cache while the caller works through the
 * list. Finished files and cache misses change a state guarded by one mutex, and a background
 * thread reacts by filling the window, then waits, sleeps or ends depending on how the fill
 * stopped. The fill runs without the mutex, so the caller need not wait for its requests, and the
 * thread then checks what it was told meanwhile.
 */
#include "look_ahead.h"

#include <algorithm>
#include <exception>

namespace picstamp {

std::size_t shareReach(std::optional<std::chrono::nanoseconds> perFile,
                       std::chrono::nanoseconds horizon, std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  // Until the pace is known, a batch of two hints cannot go far wrong.
  if (!perFile) return std::min<std::size_t>(2, most);
  if (perFile->count() <= 0) return most;
  // Rounded down: a horizon of 100 ms at 30 ms per file gives 3. The clamp keeps at least one, so
  // a pace slower than the horizon still hints the next file.
  const auto files = static_cast<std::uint64_t>(horizon / *perFile);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(files, 1, static_cast<std::uint64_t>(most)));
}

// The average covers just the stretch since the previous move, so it follows a change of speed at
// once: from file 4 to file 10 in 120 ms gives 20 ms per file.
void Pace::update(std::size_t current, Clock clock) {
  if (file_ && current <= *file_) return;
  const auto now = clock();
  if (file_) {
    const auto files =
        static_cast<std::chrono::steady_clock::rep>(current - *file_);
    perFile_ = (now - time_) / files;
  }
  file_ = current;
  time_ = now;
}

// With 512 files ahead of file 10, the quarter rule answers 138. Where hints go together and 4 are
// to be left, 30 ahead gives 36, while 9 ahead leaves a third, 3, and gives 16. The minimum of one
// keeps the answer beyond `current` even with nothing ahead.
std::size_t refillAt(std::size_t current, std::size_t ahead,
                     std::optional<std::size_t> leftWhenTogether) {
  if (!leftWhenTogether) {
    return current + std::max<std::size_t>(1, ahead / 4);
  }
  const std::size_t left = std::min(ahead / 3, *leftWhenTogether);
  return current + std::max<std::size_t>(1, ahead - left);
}

PrefetchWindow::PrefetchWindow(std::span<const char* const> names,
                               FileSystem& fileSystem, LookAheadBounds bounds,
                               SettingsOf settingsOf)
    : names_(names),
      fileSystem_(fileSystem),
      bounds_(bounds),
      settingsOf_(settingsOf) {}

bool PrefetchWindow::reserve() noexcept {
  try {
    // At least one slot, since the size is a divisor in admit and moveTo.
    hintedBytes_.resize(std::max<std::size_t>(bounds_.files, 1));
    batch_.resize(largestHintReach);
    return true;
  } catch (const std::exception&) {  // bad_alloc, or length_error
    return false;
  }
}

bool PrefetchWindow::admit(const Prefetch& hint) {
  // Slots are reused after one lap, so fill must keep no more files ahead than there are slots, or
  // a size still to be subtracted would be overwritten.
  hintedBytes_[next_ % hintedBytes_.size()] = hint.bytes;
  ++next_;
  bytesAhead_ += hint.bytes;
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
  // Files up to the current one leave the window.
  for (; first_ < next_ && first_ <= current; ++first_) {
    bytesAhead_ -= hintedBytes_[first_ % hintedBytes_.size()];
  }
  // When picstamp has overtaken the hints, the names in between are dropped: with next_ at 6 and
  // current at 9, both indexes become 10.
  first_ = std::max(first_, current + 1);
  next_ = std::max(next_, first_);
}

PrefetchWindow::Fill PrefetchWindow::fill(
    std::size_t current, std::optional<std::chrono::nanoseconds> perFile) {
  if (hintedBytes_.empty()) return Fill::ended;  // no room was made
  moveTo(current);
  while (next_ < names_.size() && bytesAhead_ < bounds_.bytes) {
    const FileSystemKind kind = fileSystem_.kindOf(names_[next_]);
    hintsTogether_ = kind.everyRequestWaitsRoundTrip;
    const ShareSettings settings = settingsOf_(kind);
    refillWhenLeft_ = settings.refillWhenLeft;
    const std::size_t most =
        hintsTogether_ ? std::min({bounds_.files,
                                   shareReach(perFile, settings.hintHorizon,
                                              settings.hintReach),
                                   batch_.size()})
                       : bounds_.files;
    if (filesAhead() >= most) break;
    // On a share, every free place at once, as far as the names of its kind
    // go.
    std::size_t count = 1;
    const std::size_t free =
        hintsTogether_ ? std::min(most - filesAhead(), names_.size() - next_)
                       : 1;
    while (count < free && fileSystem_.kindOf(names_[next_ + count]) == kind) {
      ++count;
    }
    if (hintNext(count, hintsTogether_)) return Fill::cachedRun;
  }
  // The end of the list outranks a bound reached at the same time, so the thread ends instead of
  // waiting for a refill with nothing to hint.
  return next_ >= names_.size() ? Fill::ended : Fill::full;
}

bool PrefetchWindow::hintNext(std::size_t count, bool together) {
  const std::int64_t bytesLeft = bounds_.bytes - bytesAhead_;
  if (!together) return admit(fileSystem_.prefetch(names_[next_], bytesLeft));
  // Every free place at once, each with its share of the bytes left.
  const std::span<Prefetch> hints(batch_.data(), count);
  fileSystem_.prefetchTogether(names_.subspan(next_, count),
                               bytesLeft / static_cast<std::int64_t>(count),
                               hints);
  bool cachedRun = false;
  // admit stands first so that || cannot skip it: each hint must be counted and move next_, even
  // after a run is complete.
  for (const Prefetch& hint : hints) cachedRun = admit(hint) || cachedRun;
  return cachedRun;
}

LookAhead::LookAhead(std::span<const char* const> names, FileSystem& fileSystem,
                     LookAheadBounds bounds, Clock clock)
    : window_(names, fileSystem, bounds), clock_(clock) {}

// The thread looks at stopping_ between fills, so the join lasts until a fill in progress returns.
LookAhead::~LookAhead() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void LookAhead::doneWith(std::size_t index) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    firstNotDone_ = index + 1;
    // Whoever wakes the thread says so at once, so that it never lags.
    wake = state_ == State::waiting && firstNotDone_ >= refillAt_;
    if (wake) state_ = State::hinting;
  }
  if (wake) changed_.notify_one();
}

void LookAhead::start() {
  const std::lock_guard lock(mutex_);
  if (state_ != State::notStarted) return;
  // The window's room is made here, not in the thread, so that the thread
  // allocates nothing.
  try {
    if (window_.reserve()) {
      // The new thread blocks on the mutex held here until the state below is set.
      thread_ = std::thread(&LookAhead::run, this);
      state_ = State::hinting;
      return;
    }
  } catch (const std::exception&) {
    // No thread to spare.
  }
  state_ = State::unavailable;
}

void LookAhead::onCacheMiss() {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    switch (state_) {
      case State::notStarted: break;
      case State::hinting: missedWhileHinting_ = true; return;
      case State::asleep:
        state_ = State::hinting;
        wake = true;
        break;
      case State::unavailable:
      case State::waiting:
      case State::ended: return;
    }
  }
  if (wake) {
    changed_.notify_one();
  } else {
    // Called with the lock released, since start takes the same mutex. If two threads get here,
    // start's own check of the state lets one through.
    start();
  }
}

void LookAhead::run() {
  Pace pace;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::size_t current = firstNotDone_;
    missedWhileHinting_ = false;
    lock.unlock();
    pace.update(current, clock_);
    const PrefetchWindow::Fill fill = window_.fill(current, pace.perFile());
    lock.lock();
    switch (fill) {
      case PrefetchWindow::Fill::ended: state_ = State::ended; return;
      case PrefetchWindow::Fill::cachedRun:
        // A miss during the fill found the thread awake and left just this flag, so sleeping now
        // would ignore it.
        if (missedWhileHinting_) continue;
        state_ = State::asleep;
        break;
      case PrefetchWindow::Fill::full:
        refillAt_ =
            refillAt(current, window_.filesAhead(), window_.refillWhenLeft());
        // picstamp may have passed the refill point during the fill, when doneWith saw `hinting`
        // and woke nobody. Waiting now would delay the refill until another file is done.
        if (firstNotDone_ >= refillAt_) continue;
        state_ = State::waiting;
        break;
    }
    // Wakers change the state under the lock before they notify, so the predicate catches a
    // wake-up that comes before the wait.
    changed_.wait(lock,
                  [this] { return stopping_ || state_ == State::hinting; });
  }
}

LookAhead::State LookAhead::state() {
  const std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace picstamp
