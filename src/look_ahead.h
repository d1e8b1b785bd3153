// Reading ahead of picstamp in cold folders: while one picture is handled,
// the device already reads the next ones into the page cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "share_settings.h"

namespace picstamp {

/// How far the look-ahead may reach beyond the current file; the
/// measurements behind each figure are in doc/performance.md.
struct LookAheadBounds {
  /// 128 to 1,024 files measured alike (0.38 to 0.42 x the floor, cold);
  /// 512 keeps many requests queued on slower devices.
  std::size_t files = 512;
  /// 32 to 128 MiB measured alike on 3 MB pictures (0.54 to 0.57 x); 64 MiB
  /// keeps a folder of huge files from flooding the page cache.
  std::int64_t bytes = std::int64_t{64} << 20;
};

/// How many files ahead hints that go together reach: those that picstamp
/// gets to within `horizon`, given how long it takes per file (not known
/// yet: two), and at most `most`.
std::size_t shareReach(std::optional<std::chrono::nanoseconds> perFile,
                       std::chrono::nanoseconds horizon, std::size_t most);

/// picstamp's time per file, from where it was when last asked.
class Pace {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();

  /// picstamp is at file `current`. The clock is read only when it moved,
  /// and the pace is known from its second move on.
  void update(std::size_t current, Clock clock);
  [[nodiscard]] std::optional<std::chrono::nanoseconds> perFile() const {
    return perFile_;
  }

 private:
  std::optional<std::size_t> file_;
  std::chrono::steady_clock::time_point time_;
  std::optional<std::chrono::nanoseconds> perFile_;
};

/// When the thread is to fill the window again: once picstamp reaches the
/// file this answers, with `ahead` files hinted beyond `current`. A quarter
/// of the window used, not every file, so that the thread wakes (and
/// picstamp wakes it) rarely; where hints go together, once only
/// `leftWhenTogether` are left (but a third of a small window), since a
/// refill there hints that many together in the same round trips.
std::size_t refillAt(std::size_t current, std::size_t ahead,
                     std::optional<std::size_t> leftWhenTogether);

/// The files hinted ahead of the current one, within the bounds: which to
/// hint next, and when a run of cached files says that the rest of the
/// folder is warm. Where the next file's folder is of a kind whose every
/// request waits a round trip, the window reaches only as far as that
/// kind's settings say (shareReach) and hints every free place at once, so
/// that their requests share round trips; elsewhere it hints one file after
/// the other.
class PrefetchWindow {
 public:
  /// The settings of each kind of file system: shareSettings, or a test's.
  using SettingsOf = ShareSettings (*)(const FileSystemKind& kind);

  /// Allocates nothing: see reserve. Where hints go together, how far they
  /// reach and when the window is filled again is as `settingsOf` says for
  /// each file's kind (at most largestHintReach).
  PrefetchWindow(std::span<const char* const> names, FileSystem& fileSystem,
                 LookAheadBounds bounds,
                 SettingsOf settingsOf = &shareSettings);

  /// Makes room for the bounds; false when memory runs out.
  bool reserve() noexcept;

  enum class Fill {
    full,       // a bound is reached
    ended,      // every name up to the end of the list is hinted
    cachedRun,  // the last `cachedRunToSleep` hinted files were all cached
  };

  /// Hints the files after `names[current]` that are not hinted yet, until
  /// a bound, the end of the list or a run of cached files is reached; where
  /// hints go together, no further than their kind's reach at picstamp's
  /// pace, `perFile` (not known yet: nothing). Without the room that reserve
  /// makes, hints nothing and answers `ended`.
  Fill fill(std::size_t current,
            std::optional<std::chrono::nanoseconds> perFile);

  /// How many files are hinted ahead of the current file.
  [[nodiscard]] std::size_t filesAhead() const { return next_ - first_; }

  /// Whether the last file that the last fill looked at (where a bound
  /// stopped it, the next to hint) is in a folder whose hints go together.
  [[nodiscard]] bool hintsTogether() const { return hintsTogether_; }

  /// Where that file's hints go together, how many hinted files its kind
  /// leaves ahead when the window is filled again.
  [[nodiscard]] std::optional<std::size_t> refillWhenLeft() const {
    if (!hintsTogether_) return std::nullopt;
    return refillWhenLeft_;
  }

  /// A judgement, not a measurement: long enough that a few files read
  /// earlier do not stop the hints in a cold folder, short enough that a
  /// warm one costs few hints.
  static constexpr std::size_t cachedRunToSleep = 32;

 private:
  void moveTo(std::size_t current);
  // Hints names_[next_] alone, or with `together` the `count` names from
  // there at once; true when that completes a run of cached files.
  bool hintNext(std::size_t count, bool together);
  // Adds the hint of names_[next_] to the window; true when it completes a
  // run of cached files.
  bool admit(const Prefetch& hint);

  std::span<const char* const> names_;
  FileSystem& fileSystem_;
  LookAheadBounds bounds_;
  SettingsOf settingsOf_;
  // The bytes hinted for names_[i], at i % size, for first_ <= i < next_.
  std::vector<std::int64_t> hintedBytes_;
  std::vector<Prefetch> batch_;  // the hints made at once
  std::size_t first_ = 0;        // the first name in the window
  std::size_t next_ = 0;         // the first name not hinted yet
  std::int64_t bytesAhead_ = 0;
  std::size_t cachedInARow_ = 0;
  bool hintsTogether_ = false;
  std::size_t refillWhenLeft_ = 0;
};

/// Sleeps until a read has had to wait for the device; then a thread of its
/// own hints the files after the current one to the page cache, so that the
/// device reads them while picstamp works. After a run of files that were
/// all cached it sleeps again until the next cache miss, so a warm folder
/// costs nothing but each read's probe. Only ever a hint: picstamp reads
/// and reports every file as it would without it.
///
/// Any thread may call its members: picstamp's thread calls them all, and
/// a cache miss may be told from whichever thread's read met it. The
/// look-ahead's thread owns the window once it runs; the rest is shared,
/// under the lock.
class LookAhead final : public CacheMissListener {
 public:
  using Clock = Pace::Clock;

  LookAhead(std::span<const char* const> names, FileSystem& fileSystem,
            LookAheadBounds bounds = {},
            Clock clock = &std::chrono::steady_clock::now);
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;
  ~LookAhead();

  /// picstamp needs no more of `names[index]` but, at most, to store its
  /// comment: the file leaves the window. Its comment then overlaps the
  /// next hints; on a share that matters, since the hints' lookups would
  /// wait for the rename's hold on the directory, or it for them.
  void doneWith(std::size_t index);

  /// Starts the look-ahead's thread, unless it runs already or cannot be
  /// had; without a thread picstamp goes on without hints.
  void start();

  /// A read waits for the device: the look-ahead starts, or wakes up.
  void onCacheMiss() override;

  /// What the look-ahead does now. Tests read it instead of waiting a while.
  enum class State {
    notStarted,   // no cache miss yet
    unavailable,  // no thread or memory could be had: never starts
    hinting,      // hints are being made, or are about to be
    waiting,      // for picstamp to reach the file that calls for a refill
    asleep,       // until the next cache miss: the folder looks warm
    ended,        // every file up to the end of the list is hinted
  };
  State state();

 private:
  void run();

  PrefetchWindow window_;  // the thread's own once it runs
  Clock clock_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  State state_ = State::notStarted;
  // The first file picstamp is not done with: the current one, or the next.
  std::size_t firstNotDone_ = 0;
  std::size_t refillAt_ = 0;
  bool missedWhileHinting_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace picstamp
