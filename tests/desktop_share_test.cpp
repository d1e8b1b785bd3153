// picstamp in a folder of GNOME's share mount: gvfs's FUSE mount of an SMB
// share, which tests/desktop_share serves on this machine and mounts for two
// users of its own, as two machines would. gvfs checks a rename's new name
// only on its own side; when the server then refuses because another
// machine made that name meanwhile, its SMB client library deletes that file
// and renames again. So picstamp renames nothing there, and says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "environment.h"
#include "picstamp_test.h"
#include "process.h"
#include "scratch.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using test::capturedAt;
using test::commentAttribute;
using test::readAttribute;
using test::readFile;
using test::writeFile;

const std::string harness =
    (fs::path(PICSTAMP_SHARE_TOOL).parent_path() / "desktop_share").string();

// What the harness needs on Debian, beside root.
constexpr const char* packages =
    "gvfs gvfs-fuse gvfs-backends libglib2.0-bin dbus-daemon samba fuse3 "
    "gdb strace iproute2";

// Every harness call has a time limit: a gvfsd-smb held in gdb, or a FUSE
// request that never returns, fails the test instead of hanging it, and the
// share is still stopped. Together they stay below ctest's 120 s.
constexpr int startSeconds = 40;
constexpr int raceSeconds = 40;
constexpr int runSeconds = 20;
// picstamp's own, within the run's: a picstamp that does not end says so by
// its own status, before its session is ended.
constexpr int picstampSeconds = 15;
constexpr int stopSeconds = 20;

struct HarnessRun {
  int status = -1;  // 124 or 137 when the time limit ended it
  std::string out;
  std::string err;
};

// The harness's status and what it said, for a failure's message.
std::string described(const HarnessRun& run) {
  const bool timedOut = run.status == 124 || run.status == 137;
  return "status " + std::to_string(run.status) +
         (timedOut ? " (it did not end in time)" : "") + ":\n" + run.err;
}

// Runs the harness with `words` for at most `seconds`. Its output goes to
// files in `logs`, not to pipes: a process that it leaves behind (a daemon
// it started) cannot keep this test waiting for the end of a pipe.
HarnessRun runHarness(const fs::path& logs,
                      const std::vector<std::string>& words, int seconds) {
  const fs::path out = logs / "harness.out";
  const fs::path err = logs / "harness.err";
  std::vector<std::string> command = {
      "sh",
      "-c",
      R"(out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err")",
      "-",
      out.string(),
      err.string(),
      "timeout",
      "-k",
      "5",
      std::to_string(seconds),
      harness};
  command.insert(command.end(), words.begin(), words.end());
  HarnessRun run;
  run.status = test::runTool(command);
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

// Where the harness notes the folder whose share it serves.
const fs::path servingFor = "/run/picstamp-desktop-share/dir";
// The harness serves one share at a time on this machine: tests that run at
// once take turns, holding a lock on this file, the same for every checkout
// (each suite's own harness would let two checkouts' suites collide).
const char* const shareLock = "/run/picstamp-desktop-share.lock";

// The share served from DIR/share and mounted for both users while the
// object lives.
class ServedShare {
 public:
  explicit ServedShare(fs::path dir)
      : dir_(std::move(dir)),
        lock_(open(shareLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
      failure_ = std::string("cannot lock ") + shareLock;
      return;
    }
    const HarnessRun start =
        runHarness(dir_, {"start", dir_.string()}, startSeconds);
    // A start that ran out of time is stopped too; another user's share,
    // which made start refuse, is left alone.
    started_ =
        start.status == 0 ||
        readFile(servingFor) == fs::weakly_canonical(dir_).string() + "\n";
    std::istringstream lines(start.out);
    for (std::string line; std::getline(lines, line);) mounts_.push_back(line);
    if (start.status != 0 || mounts_.size() != 2) {
      failure_ = "desktop_share start failed, " + described(start);
    }
  }
  ServedShare(const ServedShare&) = delete;
  ServedShare& operator=(const ServedShare&) = delete;
  ~ServedShare() {
    if (started_) {
      const HarnessRun stop =
          runHarness(dir_, {"stop", dir_.string()}, stopSeconds);
      EXPECT_EQ(stop.status, 0) << "desktop_share stop, " << described(stop);
    }
    if (lock_ >= 0) close(lock_);
  }
  /// Why the share is not there; nothing when it is.
  [[nodiscard]] const std::optional<std::string>& failure() const {
    return failure_;
  }
  /// The served folder, as the server's disk holds it.
  [[nodiscard]] fs::path served() const { return dir_ / "share"; }
  /// The share's folder in side a's gvfs mount.
  [[nodiscard]] const std::string& mountA() const { return mounts_.front(); }

 private:
  fs::path dir_;
  int lock_;
  bool started_ = false;
  std::vector<std::string> mounts_;
  std::optional<std::string> failure_;
};

// What the race prints on its standard error, line by line.
struct RaceReport {
  std::optional<int> status;  // side a's exit status
  bool held = false;          // gvfsd-smb reached the call and was held
  std::string verdict;
};

RaceReport parseReport(const std::string& report) {
  RaceReport parsed;
  std::istringstream lines(report);
  const std::string statusLine = "side a: exit status ";
  const std::string verdictLine = "verdict: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(statusLine)) {
      parsed.status = std::stoi(line.substr(statusLine.size()));
    } else if (line.starts_with("gvfsd-smb: held in ")) {
      parsed.held = true;
    } else if (line.starts_with(verdictLine)) {
      parsed.verdict = line.substr(verdictLine.size());
    }
  }
  return parsed;
}

// Every file below `folder`, by its path there, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] =
          readFile(entry.path());
    }
  }
  return files;
}

// What picstamp prints for a picture whose rename it refuses on the mount:
// the comment then goes on the new name, where nothing is.
std::string refusal(const std::string& name, const std::string& stamped) {
  return "Renaming " + name + " to " + stamped +
         "\n"
         "Error: Failed to rename " +
         name + " to " + stamped +
         ": a desktop share mount (gvfs) can replace another machine's "
         "file; mount the share with mount.cifs\n"
         "DosSetPathInfo: 2\n";
}

// What side b writes in the race (tests/desktop_share).
constexpr const char* otherMachinesPicture = "picture from the other machine\n";

// A copy of picstamp in a folder that the share's users may enter, wherever
// the build tree lies (CI's may be in a folder only root enters).
class ProgramForUsers {
 public:
  ProgramForUsers() {
    std::string pattern = "/tmp/picstamp-program-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    std::error_code failed;
    constexpr auto enterable = std::filesystem::perms::owner_all |
                               std::filesystem::perms::group_read |
                               std::filesystem::perms::group_exec |
                               std::filesystem::perms::others_read |
                               std::filesystem::perms::others_exec;
    std::filesystem::permissions(directory_, enterable, failed);
    std::filesystem::create_directory(results(), failed);
    std::filesystem::permissions(results(), std::filesystem::perms::all,
                                 failed);
    if (failed) return;
    const std::filesystem::path program = directory_ / "picstamp";
    std::filesystem::copy_file(PICSTAMP_BINARY, program, failed);
    std::filesystem::permissions(program, enterable, failed);
    if (!failed) path_ = program.string();
  }
  ProgramForUsers(const ProgramForUsers&) = delete;
  ProgramForUsers& operator=(const ProgramForUsers&) = delete;
  ~ProgramForUsers() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  /// Empty when the copy could not be made.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// A folder that the share's users may write: what a run of the program
  /// leaves there is its own.
  [[nodiscard]] std::filesystem::path results() const {
    return directory_ / "results";
  }

 private:
  std::filesystem::path directory_;
  std::string path_;
};

class DesktopShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      test::skipUnlessRequired("serving a share to two users needs root");
      return;
    }
    if (test::runTool({"sh", "-c",
                       "for tool in /usr/libexec/gvfsd /usr/libexec/gvfsd-fuse "
                       "/usr/libexec/gvfsd-smb gio dbus-daemon smbd smbstatus "
                       "fusermount3 gdb strace ss timeout; do command -v "
                       "\"$tool\" || exit 1; done; test -c /dev/fuse"}) != 0) {
      test::skipUnlessRequired(
          std::string("a gvfs mount of a share needs /dev/fuse and the "
                      "tools of ") +
          packages);
      return;
    }
    share_.emplace(scratch_.path());
    ASSERT_FALSE(share_->failure()) << *share_->failure();
    ASSERT_FALSE(program_.path().empty()) << "cannot copy " PICSTAMP_BINARY;
    ASSERT_EQ(
        runHarness(scratch_.path(), {"run", "a", "test", "-x", program_.path()},
                   runSeconds)
            .status,
        0)
        << "the share's users cannot run " << program_.path();
  }

  /// Writes a picture into the served folder, as another machine would.
  std::string addPicture(const std::string& name,
                         const samples::BlockValues& values = {}) {
    std::string content = samples::sampleJpeg(values);
    writeFile(share_->served() / name, content);
    return content;
  }

  /// Runs picstamp as side a's user in its mount of the share: its own
  /// output and exit status, written to files of its own, apart from what
  /// the harness and the user's session say (runuser's "Session
  /// terminated" when the run's time limit ends it).
  HarnessRun picstampInMount(const std::vector<std::string>& names) {
    const fs::path own = program_.results();
    for (const char* file : {"out", "err", "status"}) fs::remove(own / file);
    std::vector<std::string> words = {
        "run",
        "a",
        "sh",
        "-c",
        R"(cd "$1" && own=$2 limit=$3 && shift 3 && {
  timeout "$limit" "$@" >"$own/out" 2>"$own/err"
  echo $? >"$own/status"
})",
        "-",
        share_->mountA(),
        own.string(),
        std::to_string(picstampSeconds),
        program_.path()};
    words.insert(words.end(), names.begin(), names.end());
    const HarnessRun session = runHarness(scratch_.path(), words, runSeconds);
    HarnessRun run;
    run.out = readFile(own / "out");
    run.err = readFile(own / "err");
    const std::string status = readFile(own / "status");
    if (session.status != 0 || status.empty()) {
      ADD_FAILURE() << "picstamp did not run in the mount, "
                    << described(session);
      return run;
    }
    run.status = std::stoi(status);
    EXPECT_NE(run.status, 124)
        << "picstamp did not end within " << picstampSeconds << " s";
    return run;
  }

  /// Runs a race of the harness (race DIR WORDS...).
  HarnessRun race(const std::vector<std::string>& words) {
    std::vector<std::string> all = {"race", scratch_.path().string()};
    all.insert(all.end(), words.begin(), words.end());
    return runHarness(scratch_.path(), all, raceSeconds);
  }

  [[nodiscard]] fs::path served() const { return share_->served(); }
  /// The picstamp that the share's users run.
  [[nodiscard]] const std::string& program() const { return program_.path(); }

 private:
  test::ScratchDirectory scratch_;
  ProgramForUsers program_;
  std::optional<ServedShare> share_;  // stopped before the folder goes
};

TEST_F(DesktopShare, RefusesEveryRenameAndLeavesThePicturesAsTheyWere) {
  struct Picture {
    const char* name;
    const char* timeDate;
    const char* stamped;
  };
  // A folder below the share's own is no different.
  const Picture pictures[] = {
      {"PICT0001.JPG", "909698819", "98-10-29_22-06-59.JPG"},
      {"photos/PICT0002.JPG", "915117440", "photos/98-12-31_15-17-20.JPG"},
  };
  fs::create_directory(served() / "photos");
  std::map<std::string, std::string> before;
  std::vector<std::string> names;
  std::string expected;
  for (const Picture& picture : pictures) {
    before[picture.name] =
        addPicture(picture.name, capturedAt(picture.timeDate));
    names.emplace_back(picture.name);
    expected += refusal(picture.name, picture.stamped);
  }

  const HarnessRun result = picstampInMount(names);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(filesBelow(served()), before);
  for (const Picture& picture : pictures) {
    EXPECT_EQ(readAttribute(served() / picture.name, commentAttribute),
              std::nullopt)
        << picture.name;
  }
}

TEST_F(DesktopShare, KeepsAnotherMachinesPictureThatTakesTheStampName) {
  const std::string picture = addPicture("PICT0001.JPG");
  const std::string stamped = test::defaultStamp + ".JPG";

  // Side b writes the stamp name when side a's gvfsd-smb calls cli_rename
  // for it: today's gvfs, given picstamp's rename, then deletes b's file.
  const HarnessRun run =
      race({"hold", "cli_rename", stamped, program(), "PICT0001.JPG"});
  ASSERT_EQ(run.status, 0) << "desktop_share race, " << described(run);
  const RaceReport report = parseReport(run.err);
  EXPECT_EQ(run.out, refusal("PICT0001.JPG", stamped));
  EXPECT_EQ(report.status, 1);
  std::map<std::string, std::string> expected = {{"PICT0001.JPG", picture}};
  if (report.held) expected[stamped] = otherMachinesPicture;
  EXPECT_EQ(filesBelow(served()), expected);
  EXPECT_FALSE(report.held) << "picstamp renamed through the mount";
  EXPECT_EQ(report.verdict,
            "no race: side a never called cli_rename for " + stamped);
  if (HasFailure()) ADD_FAILURE() << "the race:\n" << run.err;
}

// The reason for the refusal. Once gvfs keeps the other machine's file,
// picstamp may rename through its mount again.
TEST_F(DesktopShare, TheMountItselfReplacesAnotherMachinesFileOnARename) {
  const HarnessRun run = race({"rename"});
  ASSERT_EQ(run.status, 0) << "desktop_share race, " << described(run);
  EXPECT_EQ(run.out, "");
  const RaceReport report = parseReport(run.err);
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.verdict, "the other machine's race-new is gone")
      << "gvfs no longer replaces another machine's file on a rename: "
         "picstamp's refusal on gvfs mounts may be lifted";
  EXPECT_EQ(filesBelow(served()), (std::map<std::string, std::string>{
                                      {"race-new", "picture from side a\n"}}));
  if (HasFailure()) ADD_FAILURE() << "the race:\n" << run.err;
}

}  // namespace
}  // namespace picstamp
