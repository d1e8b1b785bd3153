#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "environment.h"
#include "held_folder.h"
#include "page_cache.h"
#include "process.h"
#include "scratch.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string at(const std::string& name) const {
    return (scratch_.path() / name).string();
  }
  PosixFileSystem system;

 private:
  test::ScratchDirectory scratch_{test::ScratchPlace::disk};
};

constexpr RenameResult renamed{RenameOutcome::renamed, 0};

TEST_F(PosixFileSystemTest, RenameNeverReplaces) {
  writeFile(at("a"), "a");
  writeFile(at("b"), "b");
  fs::create_directory(at("dir"));
  const auto rename = [&](const char* from, const char* to) {
    return system.renameNoReplace(at(from).c_str(), at(to).c_str(), {});
  };
  const RenameResult occupied{RenameOutcome::occupied, EEXIST};
  EXPECT_EQ(rename("a", "b"), occupied);
  EXPECT_EQ(rename("a", "dir"), occupied);
  EXPECT_EQ(rename("a", "a"), (RenameResult{RenameOutcome::alreadyNamed, 0}));
  EXPECT_EQ(readFile(at("a")), "a");
  EXPECT_EQ(readFile(at("b")), "b");
  EXPECT_TRUE(fs::is_empty(at("dir")));

  EXPECT_EQ(rename("a", "c"), renamed);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(readFile(at("c")), "a");
  EXPECT_EQ(rename("a", "d"), (RenameResult{RenameOutcome::failed, ENOENT}));
}

// What tells a share's server apart from its client's caches: the bytes at
// a name, read with O_DIRECT, exactly.
TEST_F(PosixFileSystemTest, TheBytesAtANameAreReadWhole) {
  std::string picture(300000, 'p');  // more than one read's chunk
  picture.back() = 'q';
  writeFile(at("a"), picture);
  const auto holds = [&](const char* name, std::string_view bytes) {
    return systemRenameCalls().holdsBytes(at(name).c_str(), bytes);
  };
  EXPECT_TRUE(holds("a", picture));
  EXPECT_FALSE(holds("a", std::string_view(picture).substr(1)));
  EXPECT_FALSE(holds("a", picture + "p"));
  EXPECT_FALSE(holds("a", std::string(picture.size(), 'p')));
  EXPECT_FALSE(holds("missing", picture));
}

TEST_F(PosixFileSystemTest, StatusAndIdentity) {
  writeFile(at("a"), "12345");
  fs::create_hard_link(at("a"), at("link"));
  fs::create_directory(at("dir"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

  EXPECT_EQ(system.status(at("a").c_str())->kind, FileStatus::Kind::regular);
  EXPECT_EQ(system.status(at("a").c_str())->size, 5);
  EXPECT_EQ(system.status(at("dir").c_str())->kind,
            FileStatus::Kind::directory);
  EXPECT_EQ(system.status(at("fifo").c_str())->kind, FileStatus::Kind::other);
  EXPECT_FALSE(system.status(at("missing").c_str()).has_value());

  EXPECT_EQ(system.identity(at("a").c_str()),
            system.identity(at("link").c_str()));
  EXPECT_NE(system.identity(at("a").c_str()),
            system.identity(at("dir").c_str()));
}

TEST_F(PosixFileSystemTest, ReadsExactlyWhatIsAsked) {
  writeFile(at("a"), "12345");
  char buffer[6] = {};
  auto file = system.openForReading(at("a").c_str(), {});
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->readExactly({buffer, 4}, nullptr));
  EXPECT_EQ(std::string(buffer, 4), "1234");

  auto again = system.openForReading(at("a").c_str(), {});
  EXPECT_FALSE(
      again->readExactly({buffer, 6}, nullptr));  // the file has shrunk
}

// Names that have become something else since their status was taken.
TEST_F(PosixFileSystemTest, NeverWaitsOnAFifoAndReadsNoDirectory) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  char buffer[1];
  for (const char* name : {"fifo", "dir"}) {
    auto file = system.openForReading(at(name).c_str(), {});  // returns at once
    ASSERT_NE(file, nullptr) << name;
    EXPECT_FALSE(file->readExactly(buffer, nullptr)) << name;
  }
  EXPECT_EQ(system.openForReading(at("missing").c_str(), {}), nullptr);
}

using test::CountingListener;

TEST_F(PosixFileSystemTest, AReadTellsWhenItMissesThePageCache) {
  const std::string content(256 << 10, 'p');
  writeFile(at("a"), content);
  std::string buffer(content.size(), '\0');
  CountingListener listener;
  auto warm = system.openForReading(at("a").c_str(), {});
  EXPECT_TRUE(warm->readExactly(buffer, &listener));
  EXPECT_EQ(listener.misses, 0);
  EXPECT_EQ(buffer, content);

  // Cold, on a disk held until the read waits: however fast the device,
  // nothing comes in while the read asks whether it would wait.
  test::HeldDisk disk(at("disk"));
  test::skipUnlessHeld(disk.failure());
  if (IsSkipped() || HasFatalFailure()) return;
  writeFile(at("disk/a"), content);
  ASSERT_TRUE(disk.dropFromPageCache(at("disk/a")));
  buffer.assign(buffer.size(), '\0');
  auto cold = system.openForReading(at("disk/a").c_str(), {});
  disk.folder().holdUntilReadOf(at("disk/a"));
  EXPECT_TRUE(cold->readExactly(buffer, &listener));
  EXPECT_TRUE(disk.folder().release());
  EXPECT_EQ(listener.misses, 1);
  EXPECT_EQ(buffer, content);
}

// tmpfs refuses reads that must not wait; its files are always in memory,
// so a read there never reports a miss.
TEST_F(PosixFileSystemTest, AReadInMemoryNeverMisses) {
  test::ScratchDirectory memory(test::ScratchPlace::memory);
  if (memory.path().empty()) {
    test::skipUnlessRequired("no tmpfs to write to (/dev/shm)");
    return;
  }
  const std::string path = (memory.path() / "a").string();
  const std::string content(64 << 10, 'p');
  writeFile(path, content);
  std::string buffer(content.size(), '\0');
  CountingListener listener;
  for (int read = 0; read < 2; ++read) {
    EXPECT_TRUE(system.openForReading(path.c_str(), {})
                    ->readExactly(buffer, &listener));
  }
  EXPECT_EQ(listener.misses, 0);
  EXPECT_EQ(buffer, content);
}

// A hint opens nothing that is not a regular file: opening a FIFO would
// release the writer that waits in its open, and opening a device can act.
TEST_F(PosixFileSystemTest, APrefetchOpensNothingButRegularFiles) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  test::BlockedFifoWriter writer(at("fifo"));
  fs::create_directory(at("dir"));
  for (const std::string& path :
       {at("fifo"), at("dir"), at("missing"), std::string("/dev/null")}) {
    const Prefetch hint = system.prefetch(path.c_str(), 1 << 20);
    EXPECT_EQ(hint.outcome, Prefetch::Outcome::skipped) << path;
    EXPECT_EQ(hint.bytes, 0) << path;
  }
  EXPECT_TRUE(writer.stillBlocked());
}

TEST_F(PosixFileSystemTest, APrefetchBringsTheFileIntoThePageCache) {
  const long page = sysconf(_SC_PAGESIZE);
  writeFile(at("a"), std::string(static_cast<std::size_t>(64 * page), 'p'));
  test::dropOrSkip(at("a"));
  if (IsSkipped() || HasFatalFailure()) return;
  // A day-old access time, which a read would renew even under relatime.
  const timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("a").c_str(), times, 0), 0);
  const Prefetch hint = system.prefetch(at("a").c_str(), 8 * page);
  EXPECT_EQ(hint.outcome, Prefetch::Outcome::started);
  EXPECT_EQ(hint.bytes, 8 * page);
  struct stat st {};
  ASSERT_EQ(stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_TRUE(test::soonInPageCache(at("a"), 0));
  EXPECT_TRUE(test::soonInPageCache(at("a"), 7 * page));
  EXPECT_FALSE(test::inPageCache(at("a"), 40 * page));  // beyond the bytes

  // Once it is there, the kernel (if it can tell) says so.
  const Prefetch again = system.prefetch(at("a").c_str(), 8 * page);
  EXPECT_EQ(again.bytes, 8 * page);
  EXPECT_EQ(again.outcome, test::kernelHasCachestat()
                               ? Prefetch::Outcome::cached
                               : Prefetch::Outcome::started);
}

// Hinted together, each file gets the answer that a hint of its own would
// give, in its own place.
TEST_F(PosixFileSystemTest, HintsMadeTogetherAnswerEachInItsPlace) {
  const long page = sysconf(_SC_PAGESIZE);
  writeFile(at("a"), std::string(static_cast<std::size_t>(16 * page), 'a'));
  writeFile(at("c"), std::string(static_cast<std::size_t>(4 * page), 'c'));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  test::BlockedFifoWriter writer(at("fifo"));
  test::dropOrSkip(at("a"));
  test::dropOrSkip(at("c"));
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string a = at("a");
  const std::string fifo = at("fifo");
  const std::string c = at("c");
  const char* paths[] = {a.c_str(), fifo.c_str(), "missing", c.c_str()};
  std::array<Prefetch, 4> hints;
  system.prefetchTogether(paths, 8 * page, hints);
  const std::int64_t bytes[] = {8 * page, 0, 0, 4 * page};
  for (std::size_t i = 0; i < hints.size(); ++i) {
    EXPECT_EQ(hints[i].outcome, bytes[i] > 0 ? Prefetch::Outcome::started
                                             : Prefetch::Outcome::skipped)
        << paths[i];
    EXPECT_EQ(hints[i].bytes, bytes[i]) << paths[i];
    EXPECT_FALSE(system.kindOf(paths[i]).everyRequestWaitsRoundTrip)
        << paths[i];
  }
  EXPECT_TRUE(test::soonInPageCache(a, 7 * page));
  EXPECT_TRUE(test::soonInPageCache(c, 3 * page));
  EXPECT_TRUE(writer.stillBlocked());
}

// The machine's own calls, with the renames that reach RENAME_NOREPLACE
// counted.
class CountingRenameCalls final : public RenameCalls {
 public:
  int renameNoReplace(const char* from, const char* to) const override {
    ++noReplaceRenames_;
    return system_.renameNoReplace(from, to);
  }
  int link(const char* from, const char* to) const override {
    return system_.link(from, to);
  }
  int unlink(const char* path) const override { return system_.unlink(path); }
  int identify(const char* path, FileId& id,
               std::uint64_t& links) const override {
    return system_.identify(path, id, links);
  }
  int rename(const char* from, const char* to) const override {
    return system_.rename(from, to);
  }
  int listed(const char* path) const override { return system_.listed(path); }
  bool holdsBytes(const char* path,
                  std::span<const char> bytes) const override {
    return system_.holdsBytes(path, bytes);
  }
  void revalidate(const char* path) const override { system_.revalidate(path); }
  [[nodiscard]] int noReplaceRenames() const { return noReplaceRenames_; }

 private:
  const RenameCalls& system_ = systemRenameCalls();
  mutable int noReplaceRenames_ = 0;
};

// The machine's own calls, but every file system answers as an SMB share
// does, or only procfs, as an NFS share (whose reads, unlike SMB's, need no
// O_DIRECT, which procfs refuses).
FileSystemKinds::Calls kindCallsOfAShare(bool onlyProcIsAShare) {
  FileSystemKinds::Calls calls = systemKindCalls();
  calls.fileSystemType = [](const char*) -> std::uint32_t {
    return SMB2_SUPER_MAGIC;
  };
  if (onlyProcIsAShare) {
    calls.fileSystemType = [](const char* path) -> std::uint32_t {
      const std::uint32_t type = systemKindCalls().fileSystemType(path);
      return type == PROC_SUPER_MAGIC ? NFS_SUPER_MAGIC : type;
    };
  }
  return calls;
}
const FileSystemKinds::Calls everythingIsAShare = kindCallsOfAShare(false);
const FileSystemKinds::Calls procIsAShare = kindCallsOfAShare(true);
// The machine's own calls, but every file system answers as NFS does.
const FileSystemKinds::Calls everythingIsNfs = [] {
  FileSystemKinds::Calls calls = systemKindCalls();
  calls.fileSystemType = [](const char*) -> std::uint32_t {
    return NFS_SUPER_MAGIC;
  };
  return calls;
}();

// On a share the client's RENAME_NOREPLACE checks only its own view, so the
// rename links even where the client would take the flag.
TEST_F(PosixFileSystemTest, OnAShareTheRenameLinks) {
  const CountingRenameCalls calls;
  PosixFileSystem share(calls, everythingIsAShare);
  writeFile(at("a"), "a");
  EXPECT_EQ(share.renameNoReplace(at("a").c_str(), at("b").c_str(), {}),
            renamed);
  EXPECT_EQ(calls.noReplaceRenames(), 0);
  EXPECT_EQ(readFile(at("b")), "a");
  EXPECT_FALSE(fs::exists(at("a")));
}

// On a share a picture under two names loses the old one only when the
// bytes at the new name are the ones that were read: the client's word that
// the two are one file may come from its cache.
TEST_F(PosixFileSystemTest, OnAShareTheOldNameGoesOnlyForTheBytesRead) {
  PosixFileSystem share(systemRenameCalls(), everythingIsAShare);
  for (const bool sameBytes : {true, false}) {
    SCOPED_TRACE(sameBytes ? "the bytes read" : "other bytes");
    writeFile(at("a"), "picture");
    ASSERT_EQ(link(at("a").c_str(), at("b").c_str()), 0);
    const auto status = system.status(at("a").c_str());
    ASSERT_TRUE(status);
    const std::string read = sameBytes ? "picture" : "another picture";
    const RenameResult expected =
        sameBytes ? renamed : RenameResult{RenameOutcome::occupied, EEXIST};
    EXPECT_EQ(share.renameNoReplace(at("a").c_str(), at("b").c_str(),
                                    {status->id, read}),
              expected);
    EXPECT_EQ(fs::exists(at("a")), !sameBytes);
    EXPECT_EQ(readFile(at("b")), "picture");
    fs::remove(at("a"));
    fs::remove(at("b"));
  }
}

// How many descriptors of this process are open on the file at `path`.
int descriptorsOn(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return -1;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      ++count;
    }
  }
  return count;
}

// On NFS a hint keeps its file open until picstamp reads it. A hint made
// after picstamp had read the file leaves its descriptor kept at the old
// name, and the rename must close it before that name is removed: the client
// renames a removed name whose file is open to `.nfs…` instead.
TEST_F(PosixFileSystemTest, OnNfsTheRenameClosesWhatAHintKeptAtTheOldName) {
  PosixFileSystem nfs(systemRenameCalls(), everythingIsNfs);
  writeFile(at("a"), "a");
  EXPECT_NE(nfs.prefetch(at("a").c_str(), 1 << 20).outcome,
            Prefetch::Outcome::skipped);
  ASSERT_EQ(descriptorsOn(at("a")), 1);  // kept, or the test shows nothing
  EXPECT_EQ(nfs.renameNoReplace(at("a").c_str(), at("b").c_str(), {}), renamed);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(descriptorsOn(at("b")), 0);
}

// picstamp reads the file through the descriptor its hint kept, and through
// the page cache that the hint filled: O_DIRECT only kept a delegation away
// at the open.
TEST_F(PosixFileSystemTest, OnNfsAKeptDescriptorReadsThroughThePageCache) {
  PosixFileSystem nfs(systemRenameCalls(), everythingIsNfs);
  const std::string picture = "picture a";  // no whole block, as O_DIRECT asks
  writeFile(at("a"), picture);
  const auto status = nfs.status(at("a").c_str());
  ASSERT_TRUE(status);
  EXPECT_EQ(nfs.prefetch(at("a").c_str(), 1 << 20).outcome,
            Prefetch::Outcome::cached);
  ASSERT_EQ(descriptorsOn(at("a")), 1);  // kept, or the test shows nothing
  const auto file = nfs.openForReading(at("a").c_str(), status->id);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(descriptorsOn(at("a")), 1);  // the kept one
  struct Misses final : CacheMissListener {
    void onCacheMiss() override { ++count; }
    int count = 0;
  } misses;
  std::string got(picture.size(), '\0');
  EXPECT_TRUE(file->readExactly(got, &misses));
  EXPECT_EQ(got, picture);
  EXPECT_EQ(misses.count, 0);
}

// Each folder's kind is its own, asked of the system once; a hint on a share
// is made as anywhere, and so is one that starts a read.
TEST_F(PosixFileSystemTest, EachFolderIsOfItsOwnKindAskedOnce) {
  static int typeQueries = 0;
  typeQueries = 0;
  FileSystemKinds::Calls counted = procIsAShare;
  counted.fileSystemType = [](const char* directory) {
    ++typeQueries;
    return procIsAShare.fileSystemType(directory);
  };
  PosixFileSystem mixed(systemRenameCalls(), counted);
  writeFile(at("a"), "a");
  const std::string disk = at("a");
  for (const std::string& path : {disk, std::string("/proc/self/status"),
                                  std::string("/proc/self/stat"), disk}) {
    const Prefetch hint = mixed.prefetch(path.c_str(), 1 << 20);
    EXPECT_NE(hint.outcome, Prefetch::Outcome::skipped) << path;
    EXPECT_EQ(mixed.kindOf(path.c_str()), path != disk ? nfsShare : localDisk)
        << path;
  }
  EXPECT_EQ(typeQueries, 2);

  PosixFileSystem share(systemRenameCalls(), everythingIsAShare);
  test::dropOrSkip(at("a"));
  if (IsSkipped() || HasFatalFailure()) return;
  const Prefetch cold = share.prefetch(disk.c_str(), 1 << 20);
  EXPECT_EQ(cold.outcome, Prefetch::Outcome::started);
  EXPECT_TRUE(share.kindOf(disk.c_str()).everyRequestWaitsRoundTrip);
}

// On SMB every read goes past the client's cache, but where the client
// refuses O_DIRECT on a file (one it first met while it reconnected) the
// file is still read, through the page cache: ramfs refuses O_DIRECT too.
TEST_F(PosixFileSystemTest, AFileThatCannotBeReadPastTheCacheIsReadThroughIt) {
  const std::filesystem::path folder = at("ramfs");
  test::MountedFileSystem ramfs(folder, "ramfs");
  if (!ramfs.mounted()) {
    test::skipUnlessRequired("mounting ramfs needs root");
    return;
  }
  const std::string path = (folder / "a.jpg").string();
  writeFile(path, "picture");
  PosixFileSystem share(systemRenameCalls(), everythingIsAShare);
  ASSERT_TRUE(share.kindOf(path.c_str()).readsPastClientCache);
  EXPECT_EQ(share.prefetch(path.c_str(), 1 << 20).outcome,
            Prefetch::Outcome::skipped);
  const auto status = share.status(path.c_str());
  ASSERT_TRUE(status);
  const auto file = share.openForReading(path.c_str(), status->id);
  ASSERT_TRUE(file);
  std::string bytes(7, '\0');
  EXPECT_TRUE(file->readExactly(bytes, nullptr));
  EXPECT_EQ(bytes, "picture");
}

// Hints made together are in flight at once, so that a share's client sends
// their requests in the same round trips: each task here waits for all.
TEST(RunTogether, RunsEveryTaskAtOnce) {
  constexpr std::size_t count = 3;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  std::array<int, count> sawAll{};
  runTogether(count, [&](std::size_t i) {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    // The deadline only turns tasks run one after the other into a failure
    // rather than a hang.
    sawAll[i] += changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return started == count; })
                     ? 1
                     : 0;
  });
  EXPECT_EQ(started, count);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(sawAll[i], 1) << i;
}

// A hint never opens a file that this process is reading, under any of its
// names: through FUSE that open would drop the pages that the read waits for.
TEST_F(PosixFileSystemTest, AHintLeavesAFileThatIsBeingReadAlone) {
  writeFile(at("a"), "picture a");
  writeFile(at("b"), "picture b");
  fs::create_hard_link(at("a"), at("link"));
  {
    const auto reading = system.openForReading(at("a").c_str(), {});
    ASSERT_NE(reading, nullptr);
    for (const char* name : {"a", "link"}) {
      const Prefetch hint = system.prefetch(at(name).c_str(), 1 << 20);
      EXPECT_EQ(hint.outcome, Prefetch::Outcome::skipped) << name;
      EXPECT_EQ(hint.bytes, 0) << name;
    }
    EXPECT_EQ(system.prefetch(at("b").c_str(), 1 << 20).bytes, 9);
  }
  EXPECT_EQ(system.prefetch(at("a").c_str(), 1 << 20).bytes, 9);
}

// A fusefat mount in the scratch directory until destroyed; when it cannot
// be had, `failure` says why.
class FusefatMount {
 public:
  explicit FusefatMount(const fs::path& scratch) : where_(scratch / "mnt") {
    const std::string image = (scratch / "image").string();
    test::writeSparseFile(image, 64 << 20);
    if (test::runTool({"mkfs.fat", image}) != 0) {
      failure = "mkfs.fat failed: is dosfstools installed?";
      return;
    }
    mount_.emplace(std::vector<std::string>{"fusefat", "-o", "rw+", image},
                   where_);
    if (!mount_->mounted()) {
      failure = "fusefat failed: is fusefat installed, and FUSE at hand?";
    }
  }
  [[nodiscard]] const fs::path& where() const { return where_; }

  std::optional<std::string> failure;

 private:
  fs::path where_;
  std::optional<test::ToolMount> mount_;
};

// A picture of two pages on fusefat, the second ending within a cluster
// (2 KiB on this image). Through fusefat every open drops the file's pages
// from the page cache, and the daemon answers a read that goes back within
// the cluster where its handle stopped from the wrong place: once a reader's
// handle has fetched the picture, another open of it makes the reader's next
// read get zeros for the second page.
class OnFusefat : public PosixFileSystemTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      test::skipUnlessRequired("mounting fusefat needs root");
      return;
    }
    mount_.emplace(fs::path(at("")));
    if (mount_->failure) {
      test::skipUnlessRequired(*mount_->failure);
      return;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; content.size() < page + 391; ++i) {
      content += "[picture info]\r\nTimeDate=" + std::to_string(909698819 + i);
    }
    content.resize(page + 391);
    path = (mount_->where() / "PICT0002.JPG").string();
    writeFile(path, content);
  }

  // How many bytes of `got`, from its start, are the picture's.
  [[nodiscard]] std::size_t sameBytes(const std::string& got) const {
    return static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), content.begin()).first -
        got.begin());
  }

  std::string content;
  std::string path;

 private:
  std::optional<FusefatMount> mount_;  // gone before the scratch directory
};

// A hint of the first bytes of a picture that is being read: the first read
// below has the kernel fetch the whole picture through the reader's handle.
TEST_F(OnFusefat, AHintOfAPictureBeingReadChangesNoByte) {
  std::string got(content.size(), '\0');
  const auto file = system.openForReading(path.c_str(), {});
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->readExactly({got.data(), 100}, nullptr));
  system.prefetch(path.c_str(), 100);
  ASSERT_TRUE(file->readExactly({got.data() + 100, got.size() - 100}, nullptr));
  EXPECT_EQ(sameBytes(got), got.size());
}

// Holds each open of a file (O_PATH ones aside) until it is let through,
// so that a test can stop a thread inside its open. Needs root. Once
// destroyed, every open goes through.
class OpenGate {
 public:
  explicit OpenGate(const std::string& path)
      : fd_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {
    ok_ = fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                                    path.c_str()) == 0;
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  ~OpenGate() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  /// Waits until someone opens the file; what `letThrough` takes.
  [[nodiscard]] int nextOpen() const {
    fanotify_event_metadata event{};
    while (read(fd_, &event, sizeof event) < 0 && errno == EINTR) {
    }
    return event.fd;
  }
  void letThrough(int open) const {
    const fanotify_response response{open, FAN_ALLOW};
    EXPECT_EQ(write(fd_, &response, sizeof response),
              static_cast<ssize_t>(sizeof response));
    close(open);
  }

 private:
  int fd_;
  bool ok_ = false;
};

// The order seen under load: a hint is inside its open of the picture when
// the read begins, and that open ends after the reader's. The reader must
// not fetch the picture before it ends.
TEST_F(OnFusefat, AReadWaitsForAHintThatIsOpeningItsPicture) {
  std::optional<OpenGate> gate(std::in_place, path);
  ASSERT_TRUE(gate->ok()) << "fanotify: " << std::strerror(errno);
  // The hint stops inside its open, past its look for readers of the file.
  std::thread hint([&] { system.prefetch(path.c_str(), 100); });
  const int hintsOpen = gate->nextOpen();

  std::atomic<pid_t> readerThread{0};
  std::atomic<bool> firstBytesRead{false};
  std::atomic<bool> readerEnded{false};
  std::mutex mutex;
  std::condition_variable readOnChanged;
  bool readOn = false;
  std::string got(content.size(), '\0');
  bool readAll = false;
  std::thread reader([&] {
    readerThread = static_cast<pid_t>(syscall(SYS_gettid));
    const auto file = system.openForReading(path.c_str(), {});
    if (!file || !file->readExactly({got.data(), 100}, nullptr)) {
      readerEnded = true;
      return;
    }
    firstBytesRead = true;
    std::unique_lock lock(mutex);
    readOnChanged.wait(lock, [&] { return readOn; });
    readAll = file->readExactly({got.data() + 100, got.size() - 100}, nullptr);
  });
  gate->letThrough(gate->nextOpen());  // the reader's open
  // The reader either waits for the hint, or has fetched the picture without
  // waiting; only then does the hint's open end.
  while (!firstBytesRead && !readerEnded &&
         (readerThread == 0 || !test::waitsInFutex(readerThread))) {
    std::this_thread::yield();
  }
  gate->letThrough(hintsOpen);
  hint.join();
  gate.reset();
  {
    const std::lock_guard lock(mutex);
    readOn = true;
  }
  readOnChanged.notify_one();
  reader.join();
  ASSERT_TRUE(readAll);
  EXPECT_EQ(sameBytes(got), got.size());
}

// On NFS a hint that may keep its file open is pending from before it
// opens anything: a rename that comes to remove the old name while the hint
// is inside its open waits for it, and then closes what it kept.
TEST_F(PosixFileSystemTest, OnNfsARemovalWaitsForAHintInsideItsOpen) {
  if (geteuid() != 0) {
    test::skipUnlessRequired("holding an open with fanotify needs root");
    return;
  }
  PosixFileSystem nfs(systemRenameCalls(), everythingIsNfs);
  writeFile(at("a"), "a");
  std::optional<OpenGate> gate(std::in_place, at("a"));
  ASSERT_TRUE(gate->ok()) << "fanotify: " << std::strerror(errno);
  std::thread hint([&] { nfs.prefetch(at("a").c_str(), 1 << 20); });
  const int hintsOpen = gate->nextOpen();
  RenameResult result{RenameOutcome::failed, 0};
  test::CallOnThread rename([&] {
    result = nfs.renameNoReplace(at("a").c_str(), at("b").c_str(), {});
  });
  EXPECT_FALSE(rename.returnedOrBlocked())
      << "the old name went while a hint was opening its file";
  gate->letThrough(hintsOpen);
  hint.join();
  rename.join();
  gate.reset();
  EXPECT_EQ(result, renamed);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(descriptorsOn(at("b")), 0);
}

TEST_F(PosixFileSystemTest, SetsAUserAttribute) {
  writeFile(at("a"), "");
  const unsigned char value[] = {'v', 'a', 'l', 0};
  EXPECT_EQ(system.setAttribute(at("a").c_str(), ".AB", value), 0);
  EXPECT_EQ(test::readAttribute(at("a"), "user..AB"), std::string("val\0", 4));
  EXPECT_EQ(system.setAttribute(at("missing").c_str(), ".AB", value), ENOENT);
}

}  // namespace
}  // namespace picstamp
