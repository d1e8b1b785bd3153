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

namespace picstamp {

/// How far the look-ahead may reach beyond the file in hand.
struct LookAheadBounds {
  std::size_t files = 512;
  std::int64_t bytes = std::int64_t{64} << 20;
  /// On a network share hints reach only the files that picstamp gets to
  /// within `shareHorizon`, and never more than `shareFiles`: the client
  /// keeps what a hint fetched for about a second, and a hint that expires
  /// before its file's turn costs the round trips twice.
  std::size_t shareFiles = 6;
  std::chrono::nanoseconds shareHorizon = std::chrono::milliseconds(900);
};

/// How many files ahead hints on a share reach, given how long picstamp
/// takes per file (nothing while that is not known yet).
std::size_t shareReach(std::optional<std::chrono::nanoseconds> perFile,
                       const LookAheadBounds& bounds);

/// The files hinted ahead of the one in hand, within the bounds: which to
/// hint next, and when a run of cached files says that the rest of the
/// folder is warm. Once a hint says that its file is on a network share,
/// the window reaches only `shareReach` files ahead and hints every free
/// place at once, so that their requests share round trips.
class PrefetchWindow {
 public:
  PrefetchWindow(std::span<const char* const> names, FileSystem& fileSystem,
                 LookAheadBounds bounds);

  enum class Fill {
    full,       // a bound is reached
    ended,      // every name up to the end of the list is hinted
    cachedRun,  // the last `cachedRunToSleep` hinted files were all cached
  };

  /// Hints the files after `names[current]` that are not hinted yet, until
  /// a bound, the end of the list or a run of cached files is reached.
  Fill fill(std::size_t current);

  /// How many files are hinted ahead of the file in hand.
  [[nodiscard]] std::size_t filesAhead() const { return count_; }

  /// Whether the last file hinted is on a network share.
  [[nodiscard]] bool onShare() const { return onShare_; }

  /// How many files ahead the window reaches on a share (see shareReach).
  void setShareReach(std::size_t files) { shareReach_ = files; }

  static constexpr std::size_t cachedRunToSleep = 32;

 private:
  void moveTo(std::size_t current);
  [[nodiscard]] std::size_t filesBound() const;
  // Takes the hint of names_[next_] into the window; true when it completes
  // a run of cached files.
  bool take(const Prefetch& hint);

  std::span<const char* const> names_;
  FileSystem& fileSystem_;
  LookAheadBounds bounds_;
  std::vector<std::int64_t> hintedBytes_;  // a ring of `count_` entries
  std::vector<Prefetch> batch_;            // the hints made at once
  std::size_t head_ = 0;  // the entry of names_[next_ - count_]
  std::size_t count_ = 0;
  std::size_t next_ = 1;  // the first name not hinted yet
  std::int64_t bytesAhead_ = 0;
  std::size_t cachedInARow_ = 0;
  bool onShare_ = false;
  std::size_t shareReach_;
};

/// What the per-file sequence tells the look-ahead as it goes.
class FileProgress : public CacheMissListener {
 public:
  /// The file in hand is renamed, or its rename failed: only its comment is
  /// left to store, which holds no lock on its directory.
  virtual void onRenamed() = 0;

 protected:
  ~FileProgress() = default;
};

/// Sleeps until a read has had to wait for the device; then a thread of its
/// own hints the files after the one in hand to the page cache, so that the
/// device reads them while picstamp works. After a run of files that were
/// all cached it sleeps again until the next cache miss, so a warm folder
/// costs nothing but each read's probe. Only ever a hint: every file's own
/// turn reads and reports as it would without it.
class LookAhead final : public FileProgress {
 public:
  /// What picstamp's pace is timed by: the steady clock, or a test's.
  using Clock = std::chrono::steady_clock::time_point (*)();

  LookAhead(std::span<const char* const> names, FileSystem& fileSystem,
            LookAheadBounds bounds = {},
            Clock clock = &std::chrono::steady_clock::now);
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;
  ~LookAhead();

  /// picstamp turns to `names[index]`; the window follows it.
  void advanceTo(std::size_t index);

  /// A read waits for the device: the look-ahead wakes up.
  void onCacheMiss() override;

  /// The file in hand leaves the window as if picstamp had turned to the
  /// next. On a share the hints' lookups then run while picstamp stores the
  /// comment: the link and the removal hold the directory's lock for their
  /// round trips, and a lookup there would wait for them, or they for it.
  void onRenamed() override;

  /// What the thread does now. Tests read it instead of waiting a while.
  enum class Activity {
    none,     // no thread: no cache miss yet, or none could be had
    hinting,  // hints are being made, or are about to be
    idle,     // waits for picstamp to move on, or for the next cache miss
    ended,    // every file up to the end of the list is hinted
  };
  Activity activity();

 private:
  void run();

  std::span<const char* const> names_;
  FileSystem& fileSystem_;
  LookAheadBounds bounds_;
  Clock clock_;
  std::optional<PrefetchWindow> window_;  // made at the first cache miss
  bool unavailable_ = false;              // the thread could not be had

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ once the thread runs.
  std::size_t current_ = 0;
  std::size_t wakeAt_ = 0;    // the thread waits for current_ to reach it
  std::uint64_t misses_ = 0;  // cache misses since the thread started
  bool waiting_ = false;      // cleared by whoever wakes it, so it never lags
  bool asleep_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace picstamp
