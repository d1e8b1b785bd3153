#include "look_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fake_file_system.h"

namespace picstamp {
namespace {

using test::FakeFileSystem;

// Names f0, f1, ... of `bytes` each, none of them in the page cache.
struct ColdFolder {
  ColdFolder(int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
      storage.push_back("f" + std::to_string(i));
      fs.add(storage.back(), std::string(bytes, 'x')).cached = false;
    }
    for (const std::string& name : storage) names.push_back(name.c_str());
  }
  [[nodiscard]] std::vector<std::string> hinted(std::size_t from = 0) const {
    return {fs.prefetched.begin() + static_cast<std::ptrdiff_t>(from),
            fs.prefetched.end()};
  }

  FakeFileSystem fs;
  std::vector<std::string> storage;
  std::vector<const char*> names;
};

using Fill = PrefetchWindow::Fill;
using State = LookAhead::State;

// A window with its room made.
PrefetchWindow readyWindow(std::span<const char* const> names,
                           FileSystem& fileSystem, LookAheadBounds bounds) {
  PrefetchWindow window(names, fileSystem, bounds);
  EXPECT_TRUE(window.reserve());
  return window;
}
// picstamp's pace: not known yet (off a share it does not matter), or so
// fast that hints that go together reach as far as their kind allows.
constexpr std::optional<std::chrono::nanoseconds> paceNotKnown;
constexpr std::optional<std::chrono::nanoseconds> fastPace{0};

TEST(PrefetchWindow, HintsTheFilesAfterTheCurrentOneUpToTheFileBound) {
  ColdFolder folder(10, 100);
  PrefetchWindow window = readyWindow(folder.names, folder.fs, {3, 1 << 20});
  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::full);
  EXPECT_EQ(folder.hinted(), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(window.filesAhead(), 3U);

  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::full);  // nothing new
  EXPECT_EQ(folder.fs.prefetched.size(), 3U);

  EXPECT_EQ(window.fill(2, paceNotKnown),
            Fill::full);  // f1 and f2 left the window
  EXPECT_EQ(folder.hinted(3), (std::vector<std::string>{"f4", "f5"}));

  // Files that picstamp passed before they were hinted are never hinted.
  EXPECT_EQ(window.fill(7, paceNotKnown), Fill::ended);
  EXPECT_EQ(folder.hinted(5), (std::vector<std::string>{"f8", "f9"}));
  EXPECT_EQ(window.fill(9, paceNotKnown), Fill::ended);
  EXPECT_EQ(folder.fs.prefetched.size(), 7U);
}

TEST(PrefetchWindow, NeverHintsMoreBytesThanItsBound) {
  ColdFolder folder(6, 40);
  PrefetchWindow window = readyWindow(folder.names, folder.fs, {512, 100});
  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::full);
  // f3 may bring in only the 20 bytes left.
  EXPECT_EQ(folder.hinted(), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(folder.fs.prefetchLimits, (std::vector<std::int64_t>{100, 60, 20}));

  EXPECT_EQ(window.fill(1, paceNotKnown),
            Fill::full);  // f1's 40 bytes are free again
  EXPECT_EQ(folder.hinted(3), std::vector<std::string>{"f4"});
  EXPECT_EQ(folder.fs.prefetchLimits.back(), 40);
}

TEST(PrefetchWindow, NamesThatAreNoRegularFileTakeNoRoom) {
  FakeFileSystem fs;
  fs.add("dir", "", FileStatus::Kind::directory);
  fs.add("fifo", "", FileStatus::Kind::other);
  fs.add("b", std::string(60, 'x')).cached = false;
  const char* names[] = {"a", "missing", "dir", "fifo", "b"};
  PrefetchWindow window = readyWindow(names, fs, {512, 60});
  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::ended);
  EXPECT_EQ(fs.prefetched,
            (std::vector<std::string>{"missing", "dir", "fifo", "b"}));
  EXPECT_EQ(fs.prefetchLimits.back(), 60);
  EXPECT_TRUE(fs.opened.empty());
}

TEST(PrefetchWindow, ARunOfCachedFilesSendsItToSleep) {
  const auto run = PrefetchWindow::cachedRunToSleep;
  ColdFolder folder(static_cast<int>(3 * run), 10);
  for (std::size_t i = 1; i <= 2 * run; ++i) {
    folder.fs.entries.at(folder.storage[i]).cached = true;
  }
  // One file that still had to be read starts the count afresh.
  folder.fs.entries.at(folder.storage[run - 1]).cached = false;
  PrefetchWindow window = readyWindow(folder.names, folder.fs, {});
  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::cachedRun);
  EXPECT_EQ(folder.fs.prefetched.size(), 2 * run - 1);
  EXPECT_EQ(window.fill(0, paceNotKnown),
            Fill::ended);  // the rest is cold again
}

TEST(ShareReach, CoversWhatPicstampGetsToWithinTheHorizon) {
  using std::chrono::milliseconds;
  constexpr milliseconds horizon(800);
  constexpr std::size_t most = 8;
  const struct {
    std::optional<std::chrono::nanoseconds> perFile;
    std::size_t files;
  } cases[] = {
      {std::nullopt, 2},        // the pace is not known yet
      {milliseconds(150), 5},   // a picture per 150 ms: five within 800 ms
      {milliseconds(50), 8},    // never more than the most
      {milliseconds(0), 8},     // no time at all
      {milliseconds(800), 1},   // as slow as the horizon
      {milliseconds(3000), 1},  // slower: still the next file
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shareReach(c.perFile, horizon, most), c.files)
        << (c.perFile ? c.perFile->count() : -1);
  }
}

// A clock that moves only when the test says, and counts its readings.
std::atomic<std::int64_t> testClockNanoseconds{0};
std::atomic<int> testClockReadings{0};
std::chrono::steady_clock::time_point testClock() {
  ++testClockReadings;
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(testClockNanoseconds.load()));
}

TEST(RefillAt, AQuarterOfTheWindowOrWhenTheKindsNumberIsLeft) {
  const struct {
    std::size_t current, ahead;
    std::optional<std::size_t> leftWhenTogether;
    std::size_t refillAt;
  } cases[] = {
      {10, 512, std::nullopt, 138},  // a quarter of 512 files
      {10, 8, std::nullopt, 12},
      {10, 3, std::nullopt, 11},  // never the current file itself
      {10, 0, std::nullopt, 11},
      {10, 12, 2, 20},  // all but two
      {10, 9, 2, 17},
      {10, 8, 2, 16},  // all but two, as two thirds
      {10, 6, 2, 14},  // two thirds of a small window
      {10, 2, 2, 12},
      {10, 1, 2, 11},
      {10, 12, 4, 18},  // all but four
      {10, 12, 0, 22},  // none left
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refillAt(c.current, c.ahead, c.leftWhenTogether), c.refillAt)
        << c.ahead << " ahead, "
        << (c.leftWhenTogether ? std::to_string(*c.leftWhenTogether)
                               : "one by one");
  }
}

TEST(Pace, IsTheTimePerFileSinceTheFileLastSeen) {
  testClockNanoseconds = 0;
  testClockReadings = 0;
  Pace pace;
  pace.update(3, &testClock);
  EXPECT_FALSE(pace.perFile());  // one place is no pace
  testClockNanoseconds = 900;
  pace.update(3, &testClock);  // picstamp did not move: nothing changes
  EXPECT_FALSE(pace.perFile());
  EXPECT_EQ(testClockReadings, 1);
  testClockNanoseconds = 1200;
  pace.update(7, &testClock);  // four files in 1200 ns
  EXPECT_EQ(pace.perFile(), std::chrono::nanoseconds(300));
  testClockNanoseconds = 1300;
  pace.update(8, &testClock);
  EXPECT_EQ(pace.perFile(), std::chrono::nanoseconds(100));
}

TEST(PrefetchWindow, OnAShareHintsOnlyItsReachAndEveryFreePlaceAtOnce) {
  ColdFolder folder(20, 100);
  folder.fs.kind = nfsShare;
  PrefetchWindow window = readyWindow(folder.names, folder.fs, {512, 1 << 20});
  // Until picstamp's pace is known the window reaches two files ahead.
  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::full);
  EXPECT_TRUE(window.hintsTogether());
  EXPECT_EQ(folder.hinted(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(folder.fs.batches, std::vector<std::size_t>{2});

  // Then NFS's six: f2 is still ahead, five free.
  EXPECT_EQ(window.fill(1, fastPace), Fill::full);
  EXPECT_EQ(folder.hinted(2),
            (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7"}));
  EXPECT_EQ(folder.fs.batches, (std::vector<std::size_t>{2, 5}));
  // Each with its share of the bytes left.
  EXPECT_EQ(folder.fs.prefetchLimits.back(), ((1 << 20) - 100) / 5);
}

// Near the end of the list a batch holds only the names that are left.
TEST(PrefetchWindow, OnAShareHintsNothingPastTheEndOfTheList) {
  ColdFolder folder(10, 100);
  folder.fs.kind = nfsShare;
  // The list ends at f3; f4 and on lie beyond it in memory.
  const std::span<const char* const> list(folder.names.data(), 4);
  PrefetchWindow window = readyWindow(list, folder.fs, {512, 1 << 20});
  EXPECT_EQ(window.fill(0, paceNotKnown), Fill::full);  // f1 and f2
  EXPECT_EQ(window.fill(1, fastPace), Fill::ended);
  EXPECT_EQ(folder.hinted(), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(folder.fs.batches, (std::vector<std::size_t>{2, 1}));
}

// Adds a file of two bytes, not in the page cache, at each name of
// `storage`; the names' texts, for a window.
std::vector<const char*> addColdFiles(FakeFileSystem& fs,
                                      const std::vector<std::string>& storage) {
  std::vector<const char*> names;
  for (const std::string& name : storage) {
    fs.add(name, "xx").cached = false;
    names.push_back(name.c_str());
  }
  return names;
}

// Each file is hinted as its own folder's kind says: one by one off a share,
// together on one, and never further ahead than its share's reach, which
// counts every file hinted ahead of the current one.
TEST(PrefetchWindow, EachFolderIsHintedAsItsKindSays) {
  FakeFileSystem fs;
  fs.kindOfFolder = {{"smb", smbShare}, {"nfs", nfsShare}};
  std::vector<std::string> storage = {"l0", "l1", "l2"};
  for (int i = 0; i < 12; ++i) storage.push_back("smb/s" + std::to_string(i));
  for (int i = 0; i < 8; ++i) storage.push_back("nfs/n" + std::to_string(i));
  const std::vector<const char*> names = addColdFiles(fs, storage);
  PrefetchWindow window = readyWindow(names, fs, {512, 1 << 20});
  // l1 and l2 one by one, then the SMB folder: ten more make its twelve.
  EXPECT_EQ(window.fill(0, fastPace), Fill::full);
  EXPECT_EQ(fs.prefetched.size(), 12U);
  EXPECT_EQ(fs.batches, std::vector<std::size_t>{10});
  // In the last two SMB files, the rest of that folder at once; past it,
  // NFS reaches six ahead, and the two SMB files still ahead count.
  EXPECT_EQ(window.fill(12, fastPace), Fill::full);
  EXPECT_EQ(fs.batches, (std::vector<std::size_t>{10, 2, 4}));
  EXPECT_EQ(fs.prefetched.back(), "nfs/n3");
}

// Settings unlike any kind's own, so that each kind's show: SMB reaches
// twice as far in time and refills later than NFS.
ShareSettings unlikeSettings(const FileSystemKind& kind) {
  using std::chrono::milliseconds;
  if (kind == smbShare) {
    return {
        .hintReach = 8, .hintHorizon = milliseconds(1000), .refillWhenLeft = 1};
  }
  if (kind == nfsShare) {
    return {
        .hintReach = 8, .hintHorizon = milliseconds(500), .refillWhenLeft = 3};
  }
  return {};
}

// How far hints reach in picstamp's time and when their window is filled
// again are the settings of the kind of the file that the window is at.
TEST(PrefetchWindow, EachFolderReachesAndRefillsAsItsKindsSettingsSay) {
  FakeFileSystem fs;
  fs.kindOfFolder = {{"smb", smbShare}, {"nfs", nfsShare}};
  std::vector<std::string> storage;
  storage.reserve(20);
  for (int i = 0; i < 10; ++i) storage.push_back("smb/s" + std::to_string(i));
  for (int i = 0; i < 10; ++i) storage.push_back("nfs/n" + std::to_string(i));
  const std::vector<const char*> names = addColdFiles(fs, storage);
  PrefetchWindow window(names, fs, {512, 1 << 20}, &unlikeSettings);
  ASSERT_TRUE(window.reserve());
  constexpr std::chrono::nanoseconds perFile = std::chrono::milliseconds(250);
  // SMB: four files within its second.
  EXPECT_EQ(window.fill(0, perFile), Fill::full);
  EXPECT_EQ(fs.prefetched.back(), "smb/s4");
  EXPECT_EQ(window.refillWhenLeft(), 1U);
  EXPECT_EQ(window.fill(4, perFile), Fill::full);
  EXPECT_EQ(fs.prefetched.back(), "smb/s8");
  // s9 ends the SMB folder; NFS reaches two files within its half second,
  // and s9 is one of them: n0 alone.
  EXPECT_EQ(window.fill(8, perFile), Fill::full);
  EXPECT_EQ(fs.prefetched.back(), "nfs/n0");
  EXPECT_EQ(window.refillWhenLeft(), 3U);
}

// A local folder listed after a share's is hinted as a local one: what
// the share's kind asks ends with the share's files.
TEST(PrefetchWindow, AFolderListedAfterAShareIsHintedAsItsOwnKindSays) {
  FakeFileSystem fs;
  fs.kindOfFolder = {{"smb", smbShare}};
  const std::vector<std::string> storage = {"smb/s0", "smb/s1", "l0", "l1",
                                            "l2"};
  const std::vector<const char*> names = addColdFiles(fs, storage);
  PrefetchWindow window = readyWindow(names, fs, {512, 1 << 20});
  EXPECT_EQ(window.fill(0, fastPace), Fill::ended);
  EXPECT_EQ(fs.prefetched,
            (std::vector<std::string>{"smb/s1", "l0", "l1", "l2"}));
  EXPECT_EQ(fs.batches, std::vector<std::size_t>{1});
  EXPECT_FALSE(window.hintsTogether());
}

// Waits until the look-ahead's thread waits for picstamp or for a cache
// miss, or has ended: then no hint comes until the test moves it on. The
// deadline only turns a hang into a failure.
::testing::AssertionResult settles(LookAhead& lookAhead) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const State now = lookAhead.state();
    if (now == State::waiting || now == State::asleep || now == State::ended) {
      return ::testing::AssertionSuccess();
    }
    if (now == State::notStarted || now == State::unavailable) {
      return ::testing::AssertionFailure() << "no thread was started";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "the thread never settled";
    }
    std::this_thread::yield();
  }
}

TEST(LookAhead, SleepsUntilACacheMissAndFollowsTheCurrentFile) {
  ColdFolder folder(40, 10);
  {
    LookAhead lookAhead(folder.names, folder.fs, {8, 1 << 20});
    lookAhead.doneWith(0);
    lookAhead.doneWith(1);
    EXPECT_EQ(lookAhead.state(), State::notStarted);  // warm

    lookAhead.onCacheMiss();
    ASSERT_TRUE(settles(lookAhead));
    EXPECT_EQ(folder.fs.prefetchedSoFar(),
              (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "f8",
                                        "f9", "f10"}));
    // It refills once a quarter of the window is used up.
    lookAhead.doneWith(2);
    ASSERT_TRUE(settles(lookAhead));
    EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 8U);
    lookAhead.doneWith(3);
    ASSERT_TRUE(settles(lookAhead));
    EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 10U);
    EXPECT_EQ(folder.fs.prefetchedSoFar().back(), "f12");
    EXPECT_EQ(lookAhead.state(), State::waiting);
  }
  // Ended with the run: nothing more comes.
  EXPECT_EQ(folder.fs.prefetched.size(), 10U);
}

// picstamp may pass the refill point while the thread still fills: then no
// doneWith() finds the thread waiting to wake it, and it must refill at once
// rather than a file later.
TEST(LookAhead, ARefillPointPassedWhileItFillsIsSeenAtOnce) {
  ColdFolder folder(40, 10);
  LookAhead lookAhead(folder.names, folder.fs, {8, 1 << 20});
  // The first fill, from f0, calls for a refill at f2; picstamp gets there
  // while the last of its eight hints is made.
  const std::string last = folder.storage[8];
  folder.fs.duringPrefetch = [&](const char* path) {
    if (path == last) lookAhead.doneWith(1);
  };
  lookAhead.onCacheMiss();
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 10U);
  EXPECT_EQ(folder.fs.prefetchedSoFar().back(), "f10");
  EXPECT_EQ(lookAhead.state(), State::waiting);
}

TEST(LookAhead, OnAShareRefillsWhenTwoAreLeftAndHintsThemTogether) {
  ColdFolder folder(40, 10);
  folder.fs.kind = nfsShare;
  // A clock that stands still: once the pace is known, the reach is the
  // share's.
  testClockNanoseconds = 0;
  LookAhead lookAhead(folder.names, folder.fs, {512, 1 << 20}, &testClock);
  lookAhead.onCacheMiss();
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar(),
            (std::vector<std::string>{"f1", "f2"}));

  lookAhead.doneWith(0);  // one of two used: not yet
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 2U);
  // Renamed, f1 leaves the window before its comment is stored.
  lookAhead.doneWith(1);
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 8U);  // f3 to f8
  EXPECT_EQ(folder.fs.batchesSoFar(), (std::vector<std::size_t>{2, 6}));

  lookAhead.doneWith(4);  // three of six used: not yet
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 8U);
  lookAhead.doneWith(5);
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.batchesSoFar(), (std::vector<std::size_t>{2, 6, 4}));
  EXPECT_EQ(folder.fs.prefetchedSoFar().back(), "f12");
}

TEST(LookAhead, AWarmFolderSendsItBackToSleep) {
  const auto run = PrefetchWindow::cachedRunToSleep;
  ColdFolder folder(static_cast<int>(4 * run), 10);
  for (auto& [name, entry] : folder.fs.entries) entry.cached = true;
  LookAhead lookAhead(folder.names, folder.fs);
  lookAhead.onCacheMiss();
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), run);
  EXPECT_EQ(lookAhead.state(), State::asleep);

  lookAhead.onCacheMiss();  // another miss wakes it
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 2 * run);
}

TEST(LookAhead, AMissWhileItHintsKeepsItAwakePastARunOfCachedFiles) {
  const auto run = PrefetchWindow::cachedRunToSleep;
  ColdFolder folder(static_cast<int>(4 * run), 10);
  for (auto& [name, entry] : folder.fs.entries) entry.cached = true;
  LookAhead lookAhead(folder.names, folder.fs);
  // A read misses while the thread hints the fifth file.
  const std::string fifth = folder.storage[5];
  folder.fs.duringPrefetch = [&](const char* path) {
    if (path == fifth) lookAhead.onCacheMiss();
  };
  lookAhead.onCacheMiss();
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(lookAhead.state(), State::asleep);
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 2 * run);
}

// The threads of this process.
std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

TEST(LookAhead, EndsAtTheEndOfTheList) {
  ColdFolder folder(6, 10);
  const std::size_t before = threadCount();
  LookAhead lookAhead(folder.names, folder.fs);
  lookAhead.onCacheMiss();
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(lookAhead.state(), State::ended);
  EXPECT_EQ(folder.fs.prefetchedSoFar().size(), 5U);
  // Its thread is gone, not merely done. The deadline only turns a thread
  // that stays into a failure rather than a hang.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threadCount() != before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(threadCount(), before);
}

// On a share the reach follows picstamp's time per file, measured over the
// files it passed since the last fill, and the share's horizon.
TEST(LookAhead, OnAShareReachesWhatPicstampGetsToWithinTheHorizon) {
  ColdFolder folder(40, 10);
  folder.fs.kind = nfsShare;
  testClockNanoseconds = 0;
  LookAhead lookAhead(folder.names, folder.fs, {512, 1 << 20}, &testClock);
  lookAhead.onCacheMiss();
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.prefetchedSoFar(),
            (std::vector<std::string>{"f1", "f2"}));
  // Two files in half the horizon: four fit within it.
  testClockNanoseconds = (nfsSettings.hintHorizon / 2).count();
  lookAhead.doneWith(1);
  ASSERT_TRUE(settles(lookAhead));
  EXPECT_EQ(folder.fs.batchesSoFar(), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(folder.fs.prefetchedSoFar().back(), "f6");
}

TEST(LookAhead, WithoutRoomForItsWindowPicstampGoesOnWithoutHints) {
  ColdFolder folder(4, 10);
  LookAhead lookAhead(folder.names, folder.fs,
                      {std::numeric_limits<std::size_t>::max(), 1 << 20});
  lookAhead.onCacheMiss();  // the window cannot be made; nothing is thrown
  lookAhead.doneWith(0);
  lookAhead.onCacheMiss();
  EXPECT_EQ(lookAhead.state(), State::unavailable);
  EXPECT_TRUE(folder.fs.prefetchedSoFar().empty());
}

}  // namespace
}  // namespace picstamp
