// What picstamp must never do, whatever happens around it: lose, replace or
// change a picture, or leave one under a name other than its old one or its
// stamp name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "picstamp_test.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using samples::BlockValues;
using samples::sampleJpeg;
using test::listDirectory;
using test::readAttribute;
using test::readFile;
using test::writeFile;

using test::commentAttribute;

class Faults : public test::PicstampTest {};

TEST_F(Faults, AReadOnlyMountRefusesTheRename) {
  test::MountedFileSystem tmpfs(at("ro"), "tmpfs");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting tmpfs needs root";
  const std::string content = addPicture("ro/a.jpg");
  ASSERT_TRUE(tmpfs.remountReadOnly());

  const auto result = picstamp({"ro/a.jpg"});
  EXPECT_EQ(result.out,
            "Renaming ro/a.jpg to ro/98-10-29_22-06-59.jpg\n"
            "Error: Failed to rename ro/a.jpg to ro/98-10-29_22-06-59.jpg: "
            "Read-only file system\n"
            "DosSetPathInfo: 2\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(listDirectory(at("ro")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(readFile(at("ro/a.jpg")), content);
}

// An image file mounted through a loop device, unmounted at the end.
class LoopMount {
 public:
  LoopMount(const fs::path& image, const fs::path& where) : where_(where) {
    fs::create_directories(where);
    mounted_ = test::runTool({"mount", "-o", "loop", image.string(),
                              where.string()}) == 0;
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount() {
    if (mounted_) test::runTool({"umount", where_.string()});
  }
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// An ext4 file system whose 128-byte inodes hold no attributes: a new one
// needs a block of its own, and none is left.
TEST_F(Faults, AFullFileSystemRefusesTheAttribute) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  const fs::path image = at("ext4.img");
  { std::ofstream file(image, std::ios::binary); }
  fs::resize_file(image, 4 << 20);
  if (test::runTool({"mkfs.ext4", "-q", "-F", "-I", "128", "-m", "0", "-O",
                     "^has_journal", image.string()}) != 0) {
    GTEST_SKIP() << "mkfs.ext4 failed";
  }
  LoopMount ext4(image, at("full"));
  if (!ext4.mounted()) GTEST_SKIP() << "cannot mount a loop device here";

  const std::string content = addPicture("full/a.jpg");
  test::fillFileSystem(at("full/filler"));
  const auto result = picstamp({"full/a.jpg"});
  EXPECT_EQ(result.out,
            "Renaming full/a.jpg to full/98-10-29_22-06-59.jpg\n"
            "DosSetPathInfo: 112\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(at("full/98-10-29_22-06-59.jpg")), content);
}

std::string twoDigits(int value) {
  std::string digits = std::to_string(value);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

// Pictures with distinct contents, many sharing a capture second.
class Corpus {
 public:
  struct Picture {
    std::string oldName, stampName, shutter;
  };

  Corpus(const fs::path& directory, int count, int seconds)
      : directory_(directory) {
    fs::create_directories(directory);
    for (int i = 0; i < count; ++i) {
      const int second = 1 + i % seconds;  // a TimeDate of 0 is invalid
      const std::string t = i % 7 == 0 ? "t" : "";  // some names keep their t
      const std::string name =
          (t.empty() ? "img" : t) + std::to_string(i) + ".jpg";
      const std::string stamp = t + "70-01-01_" + twoDigits(second / 3600) +
                                "-" + twoDigits(second / 60 % 60) + "-" +
                                twoDigits(second % 60) + ".jpg";
      BlockValues values;
      values.timeDate = std::to_string(second);
      values.shutter = std::to_string(i + 1);
      const std::string content = sampleJpeg(values);
      writeFile(directory / name, content);
      pictures_[content] = {name, stamp, values.shutter};
      names_.emplace_back(name);
    }
  }

  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  [[nodiscard]] const fs::path& directory() const { return directory_; }

  enum class Run { interrupted, completed, completedUninterrupted };

  // Every picture is there exactly once, unchanged, under its old name or
  // its stamp name, and any comment on it is its own. After a completed run
  // a picture keeps its old name only when another one holds its stamp
  // name; without an interruption, each also has its comment.
  void expectIntact(Run run) const {
    std::map<std::string, std::string> seen;  // content -> name
    for (const std::string& name : listDirectory(directory_)) {
      const std::string content = readFile(directory_ / name);
      const auto it = pictures_.find(content);
      ASSERT_NE(it, pictures_.end()) << name << " is no picture of the corpus";
      ASSERT_TRUE(seen.emplace(content, name).second)
          << name << " duplicates " << seen[content];
      const Picture& picture = it->second;
      EXPECT_TRUE(name == picture.oldName || name == picture.stampName)
          << picture.oldName << " is now " << name;
      const auto comment = readAttribute(directory_ / name, commentAttribute);
      if (comment) {
        EXPECT_NE(comment->find("\nShutter speed: " + picture.shutter + "\n"),
                  std::string::npos)
            << name << " carries another picture's comment";
      } else {
        EXPECT_NE(run, Run::completedUninterrupted)
            << name << " has no comment";
      }
      if (run != Run::interrupted && name == picture.oldName) {
        EXPECT_TRUE(fs::exists(directory_ / picture.stampName))
            << name << " kept its name though " << picture.stampName
            << " is free";
      }
    }
    EXPECT_EQ(seen.size(), pictures_.size()) << "pictures are missing";
  }

 private:
  fs::path directory_;
  std::map<std::string, Picture> pictures_;
  std::vector<std::string> names_;
};

constexpr int corpusSize = 2000;
constexpr int captureSeconds = 700;

std::vector<std::string> commandLine(const Corpus& corpus) {
  std::vector<std::string> arguments = {"picstamp"};
  arguments.insert(arguments.end(), corpus.names().begin(),
                   corpus.names().end());
  return arguments;
}

TEST_F(Faults, TwoRunsAtOnceLoseNothing) {
  const Corpus corpus(at("pictures"), corpusSize, captureSeconds);
  std::vector<std::string> reversed = commandLine(corpus);
  std::reverse(reversed.begin() + 1, reversed.end());
  const pid_t first = test::startProgram(PICSTAMP_BINARY, commandLine(corpus),
                                         corpus.directory());
  const pid_t second =
      test::startProgram(PICSTAMP_BINARY, reversed, corpus.directory());
  test::waitForProgram(first);
  test::waitForProgram(second);
  corpus.expectIntact(Corpus::Run::completedUninterrupted);
}

TEST_F(Faults, AKilledRunLosesNothing) {
  // How long one whole run takes here, to kill the others anywhere in theirs.
  const Corpus timing(at("timing"), corpusSize, captureSeconds);
  const auto started = std::chrono::steady_clock::now();
  test::waitForProgram(test::startProgram(PICSTAMP_BINARY, commandLine(timing),
                                          timing.directory()));
  const auto wholeRun = std::chrono::steady_clock::now() - started;
  fs::remove_all(timing.directory());

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(
      0,
      std::chrono::duration_cast<std::chrono::microseconds>(wholeRun).count());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " +
                 std::to_string(seed));
    const Corpus corpus(at("round"), corpusSize, captureSeconds);
    const pid_t pid = test::startProgram(PICSTAMP_BINARY, commandLine(corpus),
                                         corpus.directory());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGKILL);
    test::waitForProgram(pid);
    corpus.expectIntact(Corpus::Run::interrupted);

    test::waitForProgram(test::startProgram(
        PICSTAMP_BINARY, commandLine(corpus), corpus.directory()));
    corpus.expectIntact(Corpus::Run::completed);
    fs::remove_all(corpus.directory());
  }
}

}  // namespace
}  // namespace picstamp
