#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comment_writer.h"
#include "fake_file_system.h"
#include "sample_jpeg.h"
#include "share_settings.h"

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

// Waits until `done()` holds or `limit` has passed; whether it held. The
// limit only turns a hang into a failure, or bounds a wait that a correct
// program makes impossible to end early.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

// The whole program over `names`.
RunResult runNames(FakeFileSystem& fs, const std::vector<std::string>& names) {
  std::vector<const char*> arguments;
  arguments.reserve(names.size());
  for (const std::string& name : names) arguments.push_back(name.c_str());
  return run(fs, arguments);
}

// A comment of a group waits until `groupAndNextRename()` holds: counted in
// `saw` once it does, or `gaveUp` set. Stored one at a time, the comment
// would wait in vain: the limit only turns that into a failure.
void waitForGroup(const std::function<bool()>& groupAndNextRename,
                  std::atomic<int>& saw, std::atomic<bool>& gaveUp) {
  if (waitUntil(groupAndNextRename, std::chrono::seconds(10))) {
    ++saw;
  } else {
    gaveUp = true;
  }
}

// 98-10-29_22-06-59 is the stamp of the default block.
const std::string stamp = "98-10-29_22-06-59";

// a.jpg, stamped 98-10-29_22-06-59, and b.jpg, stamped 70-01-01_00-00-01.
void addTwoPictures(FakeFileSystem& fs) {
  fs.add("a.jpg", sampleJpeg(BlockValues{}));
  BlockValues other;
  other.timeDate = "1";
  fs.add("b.jpg", sampleJpeg(other));
}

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
  void onDoneWithFile() override {
    events.push_back("done after " + std::to_string(fs_.renameCalls) +
                     " renames and " + std::to_string(fs_.setAttributeCalls) +
                     " comments");
  }
  void beforeRename(const FileId& /*file*/) override {
    events.emplace_back("before rename");
  }
  std::vector<std::string> events;

 private:
  const FakeFileSystem& fs_;
};

// On a share the hints wait for the directory that the rename holds: the
// look-ahead must hear that picstamp is done with the file once, after the
// rename and before the comment, whatever the outcome or wherever it
// stopped.
TEST(ProcessFile, TellsThatItIsDoneWithTheFileBeforeTheComment) {
  const std::string named = stamp + ".jpg";
  const std::string renamed = "done after 1 renames and 0 comments";
  struct Case {
    const char* what;
    const char* argument;
    int renameError;
    std::vector<std::string> events;
  } const cases[] = {
      {"renamed", "a.jpg", 0, {"cache miss", "before rename", renamed}},
      {"already named", named.c_str(), 0, {"before rename", renamed}},
      {"occupied", "b.jpg", 0, {"before rename", renamed}},
      {"failed", "a.jpg", EACCES, {"cache miss", "before rename", renamed}},
      {"no picture info",
       "empty.jpg",
       0,
       {"done after 0 renames and 0 comments"}},
      {"missing", "missing.jpg", 0, {"done after 0 renames and 0 comments"}},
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
    StringOutput output;
    CommentWriter comments(fs, output);
    std::string out;
    processFile(c.argument, fs, &progress, comments, out);
    EXPECT_EQ(progress.events, c.events);
    EXPECT_EQ(fs.setAttributeCalls, c.events.back() == renamed ? 1 : 0);
  }
}

// On a share every request waits a round trip, cached or not: the hints
// start when the run reaches the share, before any read misses, though a
// local folder came first. On a local disk a warm folder never starts them.
TEST(RunPicstamp, OnAShareLooksAheadWithoutWaitingForAMiss) {
  const struct {
    const char* what;
    FileSystemKind kind;
    std::vector<const char*> arguments;
    bool hints;
  } cases[] = {
      {"on a share", smbShare, {"a.jpg", "b.jpg"}, true},
      {"on a local disk", localDisk, {"a.jpg", "b.jpg"}, false},
      {"a share after a local folder",
       smbShare,
       {"disk/l.jpg", "a.jpg", "b.jpg"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    addTwoPictures(fs);
    BlockValues local;
    local.timeDate = "2";
    fs.add("disk/l.jpg", sampleJpeg(local));
    fs.kind = c.kind;
    fs.kindOfFolder = {{"disk", localDisk}};
    bool hintedFirst = false;
    if (c.hints) {
      // Before a.jpg is even read, waits for b.jpg's hint.
      fs.beforeStatusOf["a.jpg"] = [&] {
        hintedFirst = waitUntil(
            [&] {
              const auto hinted = fs.prefetchedSoFar();
              return std::find(hinted.begin(), hinted.end(), "b.jpg") !=
                     hinted.end();
            },
            std::chrono::seconds(30));
      };
    }
    EXPECT_EQ(run(fs, c.arguments).status, 0);
    EXPECT_EQ(hintedFirst, c.hints);
    if (!c.hints) {
      EXPECT_TRUE(fs.prefetched.empty());
    }
  }
}

// On SMB, where each group of hints delays the renames a round trip, the hints
// reach twelve files ahead in one group; on NFS six.
TEST(RunPicstamp, OnAShareHintsReachAsFarAsTheClientsGroups) {
  struct Case {
    FileSystemKind kind;
    const char* what;
    std::size_t reach;
  } const cases[] = {
      {smbShare, "SMB", 12},
      {nfsShare, "NFS", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    fs.kind = c.kind;
    std::vector<std::string> names;
    for (int second = 1; second <= 20; ++second) {
      BlockValues values;
      values.timeDate = std::to_string(second);
      names.push_back("p" + std::to_string(second) + ".jpg");
      fs.add(names.back(), sampleJpeg(values));
    }
    const auto hinted = [&](const std::string& name) {
      const auto sofar = fs.prefetchedSoFar();
      return std::find(sofar.begin(), sofar.end(), name) != sofar.end();
    };
    bool firstFillSeen = false;
    bool reached = false;
    bool wentFurther = true;
    // The first hints, before the pace is known, are made while the first
    // file is current; once two files are done the pace is known, and while
    // the third waits the hints fill the whole reach in one group and then
    // wait for picstamp.
    fs.beforeStatusOf[names[0]] = [&] {
      firstFillSeen =
          waitUntil([&] { return hinted(names[1]); }, std::chrono::seconds(30));
    };
    fs.beforeStatusOf[names[2]] = [&] {
      reached = waitUntil([&] { return hinted(names[2 + c.reach]); },
                          std::chrono::seconds(30));
      wentFurther = hinted(names[3 + c.reach]);
    };
    EXPECT_EQ(runNames(fs, names).status, 0);
    ASSERT_TRUE(firstFillSeen);
    EXPECT_TRUE(reached);
    EXPECT_FALSE(wentFurther);
    const auto batches = fs.batchesSoFar();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(*std::max_element(batches.begin(), batches.end()), c.reach);
  }
}

// The same folder all in the page cache and all out of it, on a local disk
// and on a share: the look-ahead wakes in the cold folder and starts at
// once on the share, where each comment is stored in the background during the
// next file's steps. None of that may change what shows.
TEST(RunPicstamp,
     NeitherLookingAheadNorStoringInTheBackgroundChangesWhatShows) {
  const std::string named = stamp + ".jpg";
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    int renameError = 0;
    int attributeError = 0;
  } const cases[] = {
      {"the same name twice", {"a.jpg", "b.jpg", "a.jpg"}},
      {"a later name that an earlier rename creates",
       {"a.jpg", named.c_str(), "b.jpg"}},
      {"a name held by another file", {"a.jpg", "c.jpg", "b.jpg"}},
      {"every kind of failure",
       {"a.jpg", "missing.jpg", "dir", "fifo", "locked.jpg", "shrunk.jpg",
        "empty.jpg", "b.jpg"}},
      {"renames refused, leaving nothing at the new names",
       {"a.jpg", "c.jpg", "b.jpg"},
       EACCES},
      {"attributes refused",
       {"a.jpg", "missing.jpg", "c.jpg", "b.jpg"},
       0,
       ENOTSUP},
  };
  struct Folder {
    const char* what;
    bool cached;
    bool onShare;
  } const variants[] = {
      {"cold", false, false},
      {"warm on a share", true, true},
      {"cold on a share", false, true},
  };
  const auto folder = [](const Folder& variant, const Case& c) {
    auto fs = std::make_unique<FakeFileSystem>();
    fs->add("a.jpg", sampleJpeg(BlockValues{}));
    BlockValues other;
    other.timeDate = "1";
    fs->add("b.jpg", sampleJpeg(other));
    BlockValues sameSecond;
    sameSecond.shutter = "60";
    fs->add("c.jpg", sampleJpeg(sameSecond));
    fs->add("dir", "", FileStatus::Kind::directory);
    fs->add("fifo", "", FileStatus::Kind::other);
    fs->add("locked.jpg", sampleJpeg(BlockValues{}));
    fs->unreadable.insert("locked.jpg");
    fs->add("shrunk.jpg", sampleJpeg(BlockValues{})).shrinksBy = 1;
    fs->add("empty.jpg");
    for (auto& [name, entry] : fs->entries) entry.cached = variant.cached;
    fs->kind = variant.onShare ? smbShare : localDisk;
    fs->renameError = c.renameError;
    fs->attributeError = c.attributeError;
    return fs;
  };
  const auto names = [](const FakeFileSystem& fs) {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const auto& [name, entry] : fs.entries) all[name] = entry.attributes;
    return all;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto warm = folder({"warm", true, false}, c);
    const RunResult warmRun = run(*warm, c.arguments);
    EXPECT_TRUE(warm->prefetched.empty());
    EXPECT_EQ(warm->missesReported, 0);
    for (const Folder& variant : variants) {
      SCOPED_TRACE(variant.what);
      const auto other = folder(variant, c);
      const RunResult otherRun = run(*other, c.arguments);
      EXPECT_EQ(otherRun.out, warmRun.out);
      EXPECT_EQ(otherRun.status, warmRun.status);
      EXPECT_EQ(names(*other), names(*warm));
      EXPECT_EQ(other->opened, warm->opened);
      EXPECT_EQ(other->setAttributeCalls, warm->setAttributeCalls);
      // On a local disk the look-ahead hears of the cold reads; whether its
      // thread hints before the run ends is its own business.
      if (!variant.onShare) {
        EXPECT_GT(other->missesReported, 0);
      }
    }
  }
}

// On a share the comments of several files wait for the server together,
// while the next file is renamed, in groups as large as the share's client
// wants them; on a local disk each is stored before the next file is even
// looked at.
TEST(RunPicstamp, OnAShareStoresCommentsTogetherWhileTheNextFileIsRenamed) {
  struct Case {
    FileSystemKind kind;
    const char* what;
    int together;
  } const cases[] = {
      {smbShare, "on SMB", 32},
      {nfsShare, "on NFS", 8},
      {localDisk, "on a local disk", 1},
  };
  for (const Case& c : cases) {
    const bool onShare = c.kind.everyRequestWaitsRoundTrip;
    const int together = c.together;
    SCOPED_TRACE(c.what);
    ASSERT_LE(together + 1, 59) << "stamps within one minute below";
    FakeFileSystem fs;
    fs.kind = c.kind;
    std::vector<std::string> names;
    std::string expected;
    for (int second = 1; second <= together + 1; ++second) {
      BlockValues values;
      values.timeDate = std::to_string(second);
      names.push_back("p" + std::to_string(second) + ".jpg");
      fs.add(names.back(), sampleJpeg(values));
      expected += "Renaming " + names.back() + " to 70-01-01_00-00-" +
                  (second < 10 ? "0" : "") + std::to_string(second) + ".jpg\n";
    }
    std::atomic<int> begun = 0;
    std::atomic<int> renamesBeforeFirst = -1;
    std::atomic<int> sawGroupAndNextRename = 0;
    std::atomic<bool> gaveUp = false;
    fs.beforeSetAttribute = [&](const char* /*path*/) {
      const int comment = ++begun;
      if (comment == 1) renamesBeforeFirst = fs.renameCallsSoFar();
      if (!onShare || comment > together || gaveUp) return;
      waitForGroup(
          [&] {
            return begun >= together && fs.renameCallsSoFar() == together + 1;
          },
          sawGroupAndNextRename, gaveUp);
    };
    const RunResult result = runNames(fs, names);
    // On a share none is begun before the group is complete; a thread may
    // take the first after the next rename.
    if (onShare) {
      EXPECT_GE(renamesBeforeFirst, together);
    } else {
      EXPECT_EQ(renamesBeforeFirst, 1);
    }
    EXPECT_EQ(sawGroupAndNextRename, onShare ? together : 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs.setAttributeCalls, together + 1);
  }
}

// A run that crosses from one file system to another treats each folder as
// its kind says, whichever comes first: a local file's comment is stored on
// picstamp's own thread as its file is handled, an NFS folder's comments go
// in NFS's groups, and SMB's 32 comments wait for the server together, on
// threads enough for them, while the share's next file is renamed.
TEST(RunPicstamp, EachFolderStoresCommentsAsItsKindSays) {
  constexpr int together = 32;  // SMB's group
  const struct {
    const char* what;
    const char* folder;  // the other folder, listed with the SMB files
    FileSystemKind kind;
    int files;
    bool first;
    int renamesBeforeFirstComment;  // at least
  } cases[] = {
      {"a local folder first", "disk", localDisk, 1, true, 1},
      {"a local folder last", "disk", localDisk, 1, false, together},
      {"an NFS folder first", "nfs", nfsShare,
       static_cast<int>(nfsSettings.commentsTogether), true,
       static_cast<int>(nfsSettings.commentsTogether)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    fs.kind = smbShare;
    fs.kindOfFolder = {{c.folder, c.kind}};
    std::vector<std::string> names;
    for (int second = 1; second <= together + 1; ++second) {
      BlockValues values;
      values.timeDate = std::to_string(second);
      names.push_back("p" + std::to_string(second) + ".jpg");
      fs.add(names.back(), sampleJpeg(values));
    }
    std::vector<std::string> others;
    for (int i = 1; i <= c.files; ++i) {
      BlockValues values;
      values.timeDate = std::to_string(100 + i);
      others.push_back(std::string(c.folder) + "/o" + std::to_string(i) +
                       ".jpg");
      fs.add(others.back(), sampleJpeg(values));
    }
    names.insert(c.first ? names.begin() : names.end(), others.begin(),
                 others.end());
    const int files = static_cast<int>(names.size());
    // The share's last file: its rename comes while the group waits.
    const int lastSmbRename = c.first ? files : files - c.files;
    const std::string otherFolder = std::string(c.folder) + "/";
    const std::thread::id picstampsThread = std::this_thread::get_id();
    std::atomic<int> smbBegun = 0;
    std::atomic<int> renamesBeforeFirst = -1;
    std::atomic<int> sawGroupAndNextRename = 0;
    std::atomic<bool> localOnPicstampsThread = true;
    std::atomic<bool> gaveUp = false;
    fs.beforeSetAttribute = [&](const char* path) {
      if (renamesBeforeFirst < 0) renamesBeforeFirst = fs.renameCallsSoFar();
      if (std::string_view(path).starts_with(otherFolder)) {
        if (std::this_thread::get_id() != picstampsThread) {
          localOnPicstampsThread = false;
        }
        return;
      }
      // The share's last comment is no group's.
      if (++smbBegun > together || gaveUp) return;
      waitForGroup(
          [&] {
            return smbBegun >= together &&
                   fs.renameCallsSoFar() >= lastSmbRename;
          },
          sawGroupAndNextRename, gaveUp);
    };
    const RunResult result = runNames(fs, names);
    if (c.first && c.kind == localDisk) {
      EXPECT_EQ(renamesBeforeFirst, 1);
    } else {
      EXPECT_GE(renamesBeforeFirst, c.renamesBeforeFirstComment);
    }
    EXPECT_EQ(localOnPicstampsThread, c.kind == localDisk);
    EXPECT_EQ(sawGroupAndNextRename, together);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs.setAttributeCalls, files);
    std::string renamed = "Renaming ";
    renamed.append(otherFolder).append("o1.jpg to ");
    renamed.append(otherFolder).append("70-01-01_00-01-41.jpg\n");
    EXPECT_NE(result.out.find(renamed), std::string::npos);
  }
}

// Where the next file's rename could change what a comment finds, the
// comment is stored first: when a refused rename left the comment's path
// free for the next file, when the name is held by another file that then
// goes, and when the next argument names the same entry (here in another
// case, on a server that ignores case). Each first comment waits a while
// for a rename that should not come before it; a correct run cannot rename
// meanwhile, so the wait only gives a wrong one the time to show.
TEST(RunPicstamp, OnAShareNoCommentIsStoredDuringARenameThatChangesItsPath) {
  const std::string named = stamp + ".jpg";
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    std::string out;
    int status;
    int aRenameError = 0;  // what each rename of a.jpg answers, if not 0
    bool ignoreCase = false;
    // Another file holds the stamp name until a.jpg is looked at again.
    bool nameHeldUntilTheRetry = false;
  } const cases[] = {
      // a.jpg's rename is refused; c.jpg, of the same second, then takes
      // the name: a.jpg's comment must not land on c.jpg's file.
      {.what = "a refused rename",
       .arguments = {"a.jpg", "c.jpg"},
       .out = "Renaming a.jpg to " + named +
              "\nError: Failed to rename a.jpg to " + named +
              ": Permission denied\nDosSetPathInfo: 2\nRenaming c.jpg to " +
              named + "\n",
       .status = 1,
       .aRenameError = EACCES},
      // The first rename finds the name taken, the other file then goes,
      // and the second rename succeeds: the first comment must find a.jpg.
      {.what = "a name held by a file that then goes",
       .arguments = {"a.jpg", "a.jpg"},
       .out = "Renaming a.jpg to " + named +
              "\nError: Failed to rename a.jpg to " + named +
              ": File exists\nRenaming a.jpg to " + named + "\n",
       .status = 1,
       .nameHeldUntilTheRetry = true},
      // "T98-…" is the entry that the first rename made, "t98-…".
      {.what = "the same entry in another case",
       .arguments = {"trip.jpg", "T98-10-29_22-06-59.jpg"},
       .out = "Renaming trip.jpg to t" + named + "\nRenaming T" + named +
              " to " + named + "\n",
       .status = 0,
       .ignoreCase = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs(c.ignoreCase);
    fs.kind = smbShare;
    fs.add("a.jpg", sampleJpeg(BlockValues{}));
    fs.add("trip.jpg", sampleJpeg(BlockValues{}));
    BlockValues sameSecond;
    sameSecond.shutter = "60";
    fs.add("c.jpg", sampleJpeg(sameSecond));
    if (c.aRenameError != 0) fs.renameErrorFor["a.jpg"] = c.aRenameError;
    int statusQueries = 0;
    if (c.nameHeldUntilTheRetry) {
      fs.add(named, "another picture");
      fs.beforeStatusOf["a.jpg"] = [&] {
        if (++statusQueries == 2) fs.erase(named);
      };
    }
    std::atomic<bool> firstComment = true;
    fs.beforeSetAttribute = [&](const char* /*path*/) {
      if (!firstComment.exchange(false)) return;
      waitUntil([&] { return fs.renameCallsSoFar() == 2; },
                std::chrono::seconds(2));
    };
    const RunResult result = run(fs, c.arguments);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fs.setAttributeCalls, 2);
    const std::string comment = fs.entries.at(named).attributes.at(".COMMENTS");
    EXPECT_EQ(comment.find("Shutter speed: 60\n") != std::string::npos,
              c.arguments[1] == std::string_view("c.jpg"));
  }
}

}  // namespace
}  // namespace picstamp
