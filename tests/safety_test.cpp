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
#include <map>
#include <random>
#include <thread>

#include "corpus.h"
#include "environment.h"
#include "picstamp_test.h"
#include "process.h"
#include "scratch.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using test::listDirectory;
using test::readFile;

using test::Corpus;

class Faults : public test::PicstampTest {};

// The mount has to start writable so that the picture can be put on it; only the remount makes the
// later rename fail. The mount object is local, so it is detached when the test body ends, before
// the fixture is torn down.
TEST_F(Faults, AReadOnlyMountRefusesTheRename) {
  test::MountedFileSystem tmpfs(at("ro"), "tmpfs");
  if (!tmpfs.mounted()) {
    test::skipUnlessRequired("mounting tmpfs needs root");
    return;
  }
  const std::string content = addPicture("ro/a.jpg");
  ASSERT_TRUE(tmpfs.remountReadOnly());

  const auto result = picstamp({"ro/a.jpg"});
  // The "Renaming" line comes out before the rename is tried, so it appears even when the rename
  // then fails.
  EXPECT_EQ(result.out,
            "Renaming ro/a.jpg to ro/98-10-29_22-06-59.jpg\n"
            "Error: Failed to rename ro/a.jpg to ro/98-10-29_22-06-59.jpg: "
            "Read-only file system\n"
            "DosSetPathInfo: 2\n");
  EXPECT_EQ(result.status, 1);
  // The exact listing shows both that the old name is still there and that no second name or
  // partial file was left beside it.
  EXPECT_EQ(listDirectory(at("ro")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(readFile(at("ro/a.jpg")), content);
}

// An ext4 file system whose 128-byte inodes hold no attributes: a new one
// needs a block of its own, and none is left.
TEST_F(Faults, AFullFileSystemRefusesTheAttribute) {
  if (geteuid() != 0) {
    test::skipUnlessRequired("mounting an ext4 image needs root");
    return;
  }
  const fs::path image = at("ext4.img");
  // 4 << 20 bytes is 4 MiB, small enough to fill quickly.
  test::writeSparseFile(image, 4 << 20);
  // -F makes mkfs accept a regular file in place of a device, and -m 0 keeps no blocks in reserve.
  if (test::runTool({"mkfs.ext4", "-q", "-F", "-I", "128", "-m", "0", "-O",
                     "^has_journal", image.string()}) != 0) {
    test::skipUnlessRequired("mkfs.ext4 failed: is e2fsprogs installed?");
    return;
  }
  const test::ToolMount ext4({"mount", "-o", "loop", image.string()},
                             at("full"));
  if (!ext4.mounted()) {
    test::skipUnlessRequired("cannot mount a loop device here");
    return;
  }

  // The picture goes in before the filler, since afterwards there is no room for its content.
  const std::string content = addPicture("full/a.jpg");
  test::fillFileSystem(at("full/filler"));
  // The rename stays within one directory and still succeeds on the full disk; only the attribute
  // is refused. That alone leaves the exit status at 0, unlike the refused rename above, which
  // gives 1.
  const auto result = picstamp({"full/a.jpg"});
  EXPECT_EQ(result.out,
            "Renaming full/a.jpg to full/98-10-29_22-06-59.jpg\n"
            "DosSetPathInfo: 112\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(at("full/98-10-29_22-06-59.jpg")), content);
}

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
  // Starting at begin() + 1 keeps argv[0] in front; the second run gets the same pictures from
  // last to first.
  std::reverse(reversed.begin() + 1, reversed.end());
  const pid_t first = test::startProgram(PICSTAMP_BINARY, commandLine(corpus),
                                         corpus.directory());
  const pid_t second =
      test::startProgram(PICSTAMP_BINARY, reversed, corpus.directory());
  // The exit statuses are ignored, as each run may find pictures already renamed by the other.
  // Both must have ended before the corpus is checked.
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
  // Both bounds are included: a whole run of 1.5 s gives 0 to 1500000 microseconds, so a kill may
  // land before the first rename or after the last.
  std::uniform_int_distribution<long long> moment(
      0,
      std::chrono::duration_cast<std::chrono::microseconds>(wholeRun).count());
  for (int round = 0; round < 20; ++round) {
    // The seed repeats the same moments only with the same upper bound, which is measured anew
    // each time.
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " +
                 std::to_string(seed));
    const Corpus corpus(at("round"), corpusSize, captureSeconds);
    const pid_t pid = test::startProgram(PICSTAMP_BINARY, commandLine(corpus),
                                         corpus.directory());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    // The process has not been waited for yet, so its pid cannot have been reused even if it has
    // already finished.
    kill(pid, SIGKILL);
    test::waitForProgram(pid);
    corpus.expectIntact(Corpus::Run::interrupted);

    // The same names are passed again, including those that the killed run had already renamed.
    test::waitForProgram(test::startProgram(
        PICSTAMP_BINARY, commandLine(corpus), corpus.directory()));
    corpus.expectIntact(Corpus::Run::completed);
    // The next round builds its corpus at the same path, so this one must be gone first.
    fs::remove_all(corpus.directory());
  }
}

}  // namespace
}  // namespace picstamp
