#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_file_system.h"
#include "sample_jpeg.h"

namespace picstamp {
namespace {

using samples::BlockValues;
using samples::sampleJpeg;
using test::FakeFileSystem;

class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  bool flush() override { return true; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(FakeFileSystem& fs, std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "picstamp");
  StringOutput output;
  RunResult result;
  result.status = runPicstamp(arguments, fs, output);
  result.out = output.text();
  return result;
}

// 98-10-29_22-06-59 is the stamp of the default block.
const std::string stamp = "98-10-29_22-06-59";

// The usage text itself is checked byte for byte where the built program
// prints it (EndToEnd); here, that it names the program as it was called,
// or "picstamp" when the system gave no name.
TEST(RunPicstamp, WithoutArgumentsPrintsTheUsage) {
  const char* called[] = {"./bin/picstamp"};
  const char* unnamed[] = {nullptr};
  const struct {
    std::span<const char* const> arguments;
    std::string_view lastLine;
  } cases[] = {
      {called, "\n./bin/picstamp jpeg_file_name_list\n"},
      {unnamed, "\npicstamp jpeg_file_name_list\n"},
      {{}, "\npicstamp jpeg_file_name_list\n"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    StringOutput output;
    EXPECT_EQ(runPicstamp(c.arguments, fs, output), 0);
    EXPECT_TRUE(output.text().starts_with("\nRenames Olympus JPEG files"))
        << output.text();
    EXPECT_TRUE(output.text().ends_with(c.lastLine)) << output.text();
  }
}

TEST(RunPicstamp, ReportsEachFilesFirstFailureAndGoesOn) {
  FakeFileSystem fs;
  fs.add("dir", "", FileStatus::Kind::directory);
  fs.add("fifo", "", FileStatus::Kind::other);
  fs.add("locked.jpg", sampleJpeg(BlockValues{}));
  fs.unreadable.insert("locked.jpg");
  fs.add("shrunk.jpg", sampleJpeg(BlockValues{})).shrinksBy = 1;
  fs.add("empty.jpg");
  fs.add("good.jpg", sampleJpeg(BlockValues{}));

  const RunResult result = run(fs, {"missing.jpg", "dir", "fifo", "locked.jpg",
                                    "shrunk.jpg", "empty.jpg", "good.jpg"});
  EXPECT_EQ(result.out,
            "Error: Unable to find file missing.jpg\n"
            "Error: dir is a directory, not a file.\n"
            "Error: Unable to open file fifo for reading\n"
            "Error: Unable to open file locked.jpg for reading\n"
            "Error: Read failed on file shrunk.jpg\n"
            "Error: File empty.jpg does not contain Olympus \n"
            "Exposure information\n"
            "Renaming good.jpg to " +
                stamp + ".jpg\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fs.opened, (std::vector<std::string>{"locked.jpg", "shrunk.jpg",
                                                 "empty.jpg", "good.jpg"}));
  EXPECT_EQ(fs.entries.count(stamp + ".jpg"), 1U);
}

TEST(RunPicstamp, SucceedsWhenEveryFileBearsItsStampName) {
  FakeFileSystem fs;
  fs.add("a.jpg", sampleJpeg(BlockValues{}));
  fs.add(stamp + ".jpg", sampleJpeg(BlockValues{}));
  BlockValues other;
  other.timeDate = "1";
  fs.add("t2.JPG", sampleJpeg(other));
  const std::string named = stamp + ".jpg";
  const RunResult result = run(fs, {named.c_str(), "t2.JPG"});
  EXPECT_EQ(result.out, "Renaming " + named + " to " + named +
                            "\nRenaming t2.JPG to t70-01-01_00-00-01.JPG\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fs.entries.at(named).attributes.count(".COMMENTS"), 1U);
  EXPECT_EQ(
      fs.entries.at("t70-01-01_00-00-01.JPG").attributes.count(".COMMENTS"),
      1U);
}

TEST(RunPicstamp, ACollisionLeavesTheOtherFileAlone) {
  FakeFileSystem fs;
  fs.add(stamp + ".jpg", "first").attributes[".COMMENTS"] = "first's";
  BlockValues values;
  values.shutter = "60";
  fs.add("second.jpg", sampleJpeg(values));
  const RunResult result = run(fs, {"second.jpg"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fs.entries.at(stamp + ".jpg").content, "first");
  EXPECT_EQ(fs.entries.at(stamp + ".jpg").attributes.at(".COMMENTS"),
            "first's");
  const std::string comment =
      fs.entries.at("second.jpg").attributes.at(".COMMENTS");
  EXPECT_NE(comment.find("Shutter speed: 60\n"), std::string::npos);
}

TEST(RunPicstamp, AFailedRenameStillTriesTheNewPath) {
  FakeFileSystem fs;
  fs.add("a.jpg", sampleJpeg(BlockValues{}));
  fs.renameError = ENOENT;
  const RunResult result = run(fs, {"a.jpg", "a.jpg"});
  const std::string lines = "Renaming a.jpg to " + stamp + ".jpg\n" +
                            "Error: Failed to rename a.jpg to " + stamp +
                            ".jpg: No such file or directory\n"
                            "DosSetPathInfo: 2\n";
  EXPECT_EQ(result.out, lines + lines);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs.entries.at("a.jpg").attributes.empty());
}

// What the look-ahead hears while one file goes through its sequence.
class ProgressLog final : public FileProgress {
 public:
  explicit ProgressLog(const FakeFileSystem& fs) : fs_(fs) {}
  void onCacheMiss() override { events.emplace_back("cache miss"); }
  void onPassed() override {
    events.push_back("passed after " + std::to_string(fs_.renameCalls) +
                     " renames and " + std::to_string(fs_.setAttributeCalls) +
                     " comments");
  }
  std::vector<std::string> events;

 private:
  const FakeFileSystem& fs_;
};

// On a share the hints wait for the directory that the rename holds: the
// look-ahead must hear that picstamp passed the file once, after the rename
// and before the comment, whatever the outcome or wherever it stopped.
TEST(ProcessFile, TellsThatItPassedTheFileBeforeTheComment) {
  const std::string named = stamp + ".jpg";
  const std::string renamed = "passed after 1 renames and 0 comments";
  struct Case {
    const char* what;
    const char* argument;
    int renameError;
    std::vector<std::string> events;
  } const cases[] = {
      {"renamed", "a.jpg", 0, {"cache miss", renamed}},
      {"already named", named.c_str(), 0, {renamed}},
      {"occupied", "b.jpg", 0, {renamed}},
      {"failed", "a.jpg", EACCES, {"cache miss", renamed}},
      {"no picture info",
       "empty.jpg",
       0,
       {"passed after 0 renames and 0 comments"}},
      {"missing", "missing.jpg", 0, {"passed after 0 renames and 0 comments"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    fs.add("a.jpg", sampleJpeg(BlockValues{})).cached = false;
    fs.add(named, sampleJpeg(BlockValues{}));
    fs.add("b.jpg", sampleJpeg(BlockValues{}));
    fs.add("empty.jpg");
    fs.renameError = c.renameError;
    ProgressLog progress(fs);
    std::string out;
    processFile(c.argument, fs, &progress, out);
    EXPECT_EQ(progress.events, c.events);
    EXPECT_EQ(fs.setAttributeCalls, c.events.back() == renamed ? 1 : 0);
  }
}

// On a share every request waits a round trip, cached or not: the hints
// start with the run, before any read misses. On a local disk a warm folder
// never starts them.
TEST(RunPicstamp, OnAShareLooksAheadWithoutWaitingForAMiss) {
  for (const bool onShare : {true, false}) {
    SCOPED_TRACE(onShare ? "on a share" : "on a local disk");
    FakeFileSystem fs;
    fs.add("a.jpg", sampleJpeg(BlockValues{}));
    BlockValues other;
    other.timeDate = "1";
    fs.add("b.jpg", sampleJpeg(other));
    fs.onShare = onShare;
    bool hintedFirst = false;
    fs.beforeStatus = [&](const char* path) {
      if (!onShare || std::string_view(path) != "a.jpg") return;
      // Before a.jpg is even read, waits for b.jpg's hint; the deadline
      // only turns a hang into a failure.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        const auto hinted = fs.prefetchedSoFar();
        if (std::find(hinted.begin(), hinted.end(), "b.jpg") != hinted.end()) {
          hintedFirst = true;
          return;
        }
        std::this_thread::yield();
      }
    };
    EXPECT_EQ(run(fs, {"a.jpg", "b.jpg"}).status, 0);
    EXPECT_EQ(hintedFirst, onShare);
    if (!onShare) {
      EXPECT_TRUE(fs.prefetched.empty());
    }
  }
}

// The same folder twice, all in the page cache and all out of it: the
// look-ahead wakes in the second, and must change nothing that shows.
TEST(RunPicstamp, ColdFoldersGiveExactlyTheWarmResults) {
  const std::string named = stamp + ".jpg";
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
  } const cases[] = {
      {"the same name twice", {"a.jpg", "b.jpg", "a.jpg"}},
      {"a later name that an earlier rename creates",
       {"a.jpg", named.c_str(), "b.jpg"}},
      {"every kind of failure",
       {"a.jpg", "missing.jpg", "dir", "fifo", "locked.jpg", "shrunk.jpg",
        "empty.jpg", "b.jpg"}},
  };
  const auto folder = [](bool cached) {
    auto fs = std::make_unique<FakeFileSystem>();
    fs->add("a.jpg", sampleJpeg(BlockValues{}));
    BlockValues other;
    other.timeDate = "1";
    fs->add("b.jpg", sampleJpeg(other));
    fs->add("dir", "", FileStatus::Kind::directory);
    fs->add("fifo", "", FileStatus::Kind::other);
    fs->add("locked.jpg", sampleJpeg(BlockValues{}));
    fs->unreadable.insert("locked.jpg");
    fs->add("shrunk.jpg", sampleJpeg(BlockValues{})).shrinksBy = 1;
    fs->add("empty.jpg");
    for (auto& [name, entry] : fs->entries) entry.cached = cached;
    return fs;
  };
  const auto attributes = [](const FakeFileSystem& fs) {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const auto& [name, entry] : fs.entries) all[name] = entry.attributes;
    return all;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto warm = folder(true);
    const auto cold = folder(false);
    const RunResult warmRun = run(*warm, c.arguments);
    const RunResult coldRun = run(*cold, c.arguments);
    EXPECT_EQ(coldRun.out, warmRun.out);
    EXPECT_EQ(coldRun.status, warmRun.status);
    EXPECT_EQ(attributes(*cold), attributes(*warm));
    EXPECT_EQ(cold->opened, warm->opened);
    EXPECT_TRUE(warm->prefetched.empty());
    // The look-ahead hears of the cold reads; whether its thread hints
    // before the run ends is its own business.
    EXPECT_GT(cold->missesReported, 0);
    EXPECT_EQ(warm->missesReported, 0);
  }
}

}  // namespace
}  // namespace picstamp
