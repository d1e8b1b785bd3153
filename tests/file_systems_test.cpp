// picstamp on each file system where pictures live: Linux disks, camera
// cards, Windows disks and network shares, in the kernel and through FUSE.
// Through FUSE the daemons of NTFS and fuse2fs refuse a rename that must not
// replace (EINVAL, asked again at each rename), so they take the hard-link
// path, and FAT and exFAT, which have no hard links either, the check and
// plain rename; FAT and exFAT keep no user attributes. SMB and NFS
// shares take the hard-link path, which their servers refuse onto a taken
// name. The kernel's FAT, exFAT and NTFS drivers and the shares run where
// the kernel has the driver: in the guests that boot Debian's kernels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "corpus.h"
#include "environment.h"
#include "held_folder.h"
#include "page_cache.h"
#include "picstamp_test.h"
#include "platform/posix_file_system.h"
#include "process.h"
#include "scratch.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using samples::BlockValues;
using test::attributeValue;
using test::commentAttribute;
using test::defaultComment;
using test::defaultStamp;
using test::listDirectory;
using test::readAttribute;
using test::readFile;

struct FileSystemCase {
  const char* name;
  /// Formats the image, named last; none for a file system without one.
  std::vector<std::string> format;
  std::uintmax_t imageBytes;
  /// Mounts the image (or "none") on the directory, both named last.
  std::vector<std::string> mount;
  const char* package;  // where the tools come from on Debian
  bool keepsAttributes;
  /// The kernel's file systems it needs (as /proc/filesystems names them);
  /// the row is skipped on a kernel without them.
  std::vector<std::string> drivers = {};
  /// Unmounts it, with the mount point named last.
  std::vector<std::string> unmount = {"umount"};
};

// Stops serving a share (tests/share) and unmounts its clients.
const std::vector<std::string> stopShare = {PICSTAMP_SHARE_TOOL, "stop"};

const FileSystemCase fileSystems[] = {
    {"ext4",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {"mount", "-o", "loop"},
     "e2fsprogs",
     true},
    // mkfs.xfs wants 300 MB, mkfs.btrfs about 114 MB; the images are sparse.
    {"xfs",
     {"mkfs.xfs", "-q", "-f"},
     320 << 20,
     {"mount", "-o", "loop"},
     "xfsprogs",
     true},
    {"btrfs",
     {"mkfs.btrfs", "-q", "-f"},
     128 << 20,
     {"mount", "-o", "loop"},
     "btrfs-progs",
     true},
    {"tmpfs", {}, 0, {"mount", "-t", "tmpfs"}, "mount", true},
    // mount.exfat-fuse wants a block device, which -o loop makes.
    {"exfat_fuse",
     {"mkfs.exfat"},
     32 << 20,
     {"mount", "-t", "exfat-fuse", "-o", "loop"},
     "exfatprogs and exfat-fuse",
     false},
    {"fat_fusefat",
     {"mkfs.fat"},
     64 << 20,
     {"fusefat", "-o", "rw+"},
     "dosfstools and fusefat",
     false},
    {"ntfs_3g",
     {"mkntfs", "-q", "-F", "-Q"},
     32 << 20,
     {"ntfs-3g"},
     "ntfs-3g",
     true},
    {"ext4_fuse2fs",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {"fuse2fs"},
     "e2fsprogs and fuse2fs",
     true},
    {"vfat",
     {"mkfs.fat"},
     64 << 20,
     {"mount", "-t", "vfat", "-o", "loop"},
     "dosfstools",
     false,
     {"vfat"}},
    {"exfat",
     {"mkfs.exfat"},
     32 << 20,
     {"mount", "-t", "exfat", "-o", "loop"},
     "exfatprogs",
     false,
     {"exfat"}},
    {"ntfs3",
     {"mkntfs", "-q", "-F", "-Q"},
     32 << 20,
     {"mount", "-t", "ntfs3", "-o", "loop"},
     "ntfs-3g",
     true,
     {"ntfs3"}},
    {"smb",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {PICSTAMP_SHARE_TOOL, "smb"},
     "samba and cifs-utils",
     true,
     {"cifs"},
     stopShare},
    {"nfs",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {PICSTAMP_SHARE_TOOL, "nfs"},
     "nfs-kernel-server",
     true,
     {"nfs4", "nfsd"},
     stopShare},
    // Samba serving a disk without hard links, as a router serves a USB
    // stick: the server refuses the link, and the plain rename follows.
    {"smb_vfat",
     {"mkfs.fat"},
     64 << 20,
     {PICSTAMP_SHARE_TOOL, "smb"},
     "samba, cifs-utils and dosfstools",
     false,
     {"cifs", "vfat"},
     stopShare},
    // The versions of NFS before 4.2, which many NAS offer by default: the
    // server refuses a link onto a taken name, but user attributes came
    // with 4.2.
    {"nfs3",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {PICSTAMP_SHARE_TOOL, "nfs3"},
     "nfs-kernel-server and rpcbind",
     false,
     {"nfs", "nfsd"},
     stopShare},
    {"nfs4_0",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {PICSTAMP_SHARE_TOOL, "nfs4.0"},
     "nfs-kernel-server",
     false,
     {"nfs4", "nfsd"},
     stopShare},
    {"nfs4_1",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {PICSTAMP_SHARE_TOOL, "nfs4.1"},
     "nfs-kernel-server",
     false,
     {"nfs4", "nfsd"},
     stopShare},  // OpenSSH's SFTP server through FUSE: no RENAME_NOREPLACE,
                  // but the
    // server's hard link; no user attributes.
    {"sshfs",
     {"mkfs.ext4", "-q", "-F"},
     32 << 20,
     {PICSTAMP_SHARE_TOOL, "sshfs"},
     "sshfs and openssh-server",
     false,
     {"fuse"},
     stopShare},
};

void PrintTo(const FileSystemCase& kind, std::ostream* out) {
  *out << kind.name;
}
void PrintTo(const FileSystemCase* kind, std::ostream* out) {
  *out << kind->name;
}

std::vector<std::string> with(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// Whether the running kernel has the file system `name`, loading its
// module when need be.
bool kernelHas(const std::string& name) {
  const auto listed = [&] {
    std::ifstream list("/proc/filesystems");
    std::string line;
    while (std::getline(list, line)) {
      if (line.substr(line.find('\t') + 1) == name) return true;
    }
    return false;
  };
  if (listed()) return true;
  test::runTool({"modprobe", "-q", "fs-" + name});
  return listed();
}

// A file system of `kind` mounted on `where` until destroyed; when it cannot
// be made or mounted, `failure` says why.
class TestMount {
 public:
  TestMount(const FileSystemCase& kind, const fs::path& image,
            const fs::path& where) {
    std::string source = "none";
    if (!kind.format.empty()) {
      test::writeSparseFile(image, kind.imageBytes);
      source = image.string();
      if (const int status = test::runTool(with(kind.format, {source}));
          status != 0) {
        failure =
            kind.format.front() + " failed (" + std::to_string(status) + ")";
        return;
      }
    }
    mount_.emplace(with(kind.mount, {source}), where, kind.unmount);
    if (!mount_->mounted()) {
      failure = kind.mount.front() + " failed (" +
                std::to_string(mount_->status()) + ")";
    }
  }

  std::optional<std::string> failure;

 private:
  std::optional<test::ToolMount> mount_;
};

// A test with a file system of its own in the scratch directory.
class WithFileSystem : public test::PicstampTest {
 protected:
  // Mounts `kind` at `where`, or skips the test saying why.
  void mountOrSkip(const FileSystemCase& kind, const std::string& where) {
    if (geteuid() != 0) {
      test::skipUnlessRequired("mounting file systems needs root");
      return;
    }
    for (const std::string& driver : kind.drivers) {
      // The guests boot the kernels that have the drivers this one lacks.
      if (!kernelHas(driver)) {
        test::skipUnlessRequired("this kernel has no " + driver + " driver",
                                 test::Required::inGuests);
        return;
      }
    }
    mount_.emplace(kind, at("image"), at(where));
    if (mount_->failure) {
      test::skipUnlessRequired(*mount_->failure + ": are " + kind.package +
                               " installed, and loop devices and FUSE at "
                               "hand?");
      return;
    }
  }

 private:
  std::optional<TestMount> mount_;  // gone before the scratch directory
};

class FileSystems : public WithFileSystem,
                    public ::testing::WithParamInterface<FileSystemCase> {
 protected:
  void SetUp() override { mountOrSkip(GetParam(), "mnt"); }
};

TEST_P(FileSystems, RenamesNeverReplacingAndStoresTheSummary) {
  const FileSystemCase& kind = GetParam();
  // A directory of its own: ext4 keeps lost+found at the top.
  fs::create_directory(at("mnt/pics"));
  const std::string first = addPicture("mnt/pics/PICT0001.JPG");
  BlockValues sameSecond;
  sameSecond.shutter = "60";
  const std::string second = addPicture("mnt/pics/PICT0002.JPG", sameSecond);
  const std::string third =
      addPicture("mnt/pics/trip0003.JPG", test::capturedAt("915117440"));

  const std::string refused =
      kind.keepsAttributes ? "" : "DosSetPathInfo: 282\n";
  const std::string stamped = defaultStamp + ".JPG";
  const auto result =
      picstamp({"mnt/pics/PICT0001.JPG", "mnt/pics/PICT0002.JPG",
                "mnt/pics/trip0003.JPG"});
  EXPECT_EQ(result.out,
            "Renaming mnt/pics/PICT0001.JPG to mnt/pics/" + stamped + "\n" +
                refused + "Renaming mnt/pics/PICT0002.JPG to mnt/pics/" +
                stamped +
                "\nError: Failed to rename mnt/pics/PICT0002.JPG to " +
                "mnt/pics/" + stamped + ": File exists\n" + refused +
                "Renaming mnt/pics/trip0003.JPG to "
                "mnt/pics/t98-12-31_15-17-20.JPG\n" +
                refused);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(listDirectory(at("mnt/pics")),
            (std::vector<std::string>{stamped, "PICT0002.JPG",
                                      "t98-12-31_15-17-20.JPG"}));
  EXPECT_EQ(readFile(at("mnt/pics/" + stamped)), first);
  EXPECT_EQ(readFile(at("mnt/pics/PICT0002.JPG")), second);
  EXPECT_EQ(readFile(at("mnt/pics/t98-12-31_15-17-20.JPG")), third);

  const auto comment = [&](const std::string& name) {
    return readAttribute(at("mnt/pics/" + name), commentAttribute);
  };
  if (kind.keepsAttributes) {
    EXPECT_EQ(comment(stamped), attributeValue(defaultComment));
    EXPECT_EQ(comment("PICT0002.JPG"),
              attributeValue(test::summary("98-10-29, 22:06:59", "60")));
    EXPECT_EQ(comment("t98-12-31_15-17-20.JPG"),
              attributeValue(test::summary("98-12-31, 15:17:20")));
  } else {
    EXPECT_EQ(comment(stamped), std::nullopt);
  }

  // Once more on the new name: nothing to do but the summary.
  const auto rerun = picstamp({"mnt/pics/" + stamped});
  EXPECT_EQ(rerun.out, "Renaming mnt/pics/" + stamped + " to mnt/pics/" +
                           stamped + "\n" + refused);
  EXPECT_EQ(rerun.status, 0);
  EXPECT_EQ(listDirectory(at("mnt/pics")).size(), 3U);
  EXPECT_EQ(readFile(at("mnt/pics/" + stamped)), first);
}

// Each summary goes where the rename left the file, whatever the order in
// which the file system carried out the steps: after the same name twice, a
// later name that an earlier rename made, a vanished file, and a rename
// refused with nothing at the new name (a name too long for the file
// system), where the summary's own refusal is reported. How a file system
// words that refusal is its own business.
TEST_P(FileSystems, EachSummaryGoesWhereTheRenameLeftTheFile) {
  const FileSystemCase& kind = GetParam();
  if (std::string_view(kind.name) == "fat_fusefat") {
    GTEST_SKIP() << "fusefat drops the file whose rename to a name too long "
                    "it refuses";
  }
  fs::create_directory(at("mnt/pics"));
  const std::string first = addPicture("mnt/pics/PICT0001.JPG");
  const std::string longName = "mnt/pics/x." + std::string(245, 'e');
  const std::string tooLong =
      "mnt/pics/98-12-31_15-17-20." + std::string(245, 'e');
  const std::string last = addPicture(longName, test::capturedAt("915117440"));
  ASSERT_EQ(readFile(at(longName)), last);

  const std::string refused =
      kind.keepsAttributes ? "" : "DosSetPathInfo: 282\n";
  const std::string stamped = "mnt/pics/" + defaultStamp + ".JPG";
  const auto result =
      picstamp({"mnt/pics/PICT0001.JPG", "mnt/pics/PICT0001.JPG", stamped,
                "mnt/pics/gone.JPG", longName});
  const std::string expectedStart =
      "Renaming mnt/pics/PICT0001.JPG to " + stamped + "\n" + refused +
      "Error: Unable to find file mnt/pics/PICT0001.JPG\n"
      "Renaming " +
      stamped + " to " + stamped + "\n" + refused +
      "Error: Unable to find file mnt/pics/gone.JPG\n"
      "Renaming " +
      longName + " to " + tooLong + "\nError: Failed to rename " + longName +
      " to " + tooLong + ": ";
  ASSERT_TRUE(result.out.starts_with(expectedStart)) << result.out;
  EXPECT_TRUE(std::regex_match(result.out.substr(expectedStart.size()),
                               std::regex("[^\n]+\nDosSetPathInfo: [0-9]+\n")))
      << result.out;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      listDirectory(at("mnt/pics")),
      (std::vector<std::string>{defaultStamp + ".JPG", longName.substr(9)}));
  EXPECT_EQ(readFile(at(stamped)), first);
  EXPECT_EQ(readFile(at(longName)), last);
  EXPECT_EQ(readAttribute(at(stamped), commentAttribute),
            kind.keepsAttributes ? std::optional(attributeValue(defaultComment))
                                 : std::nullopt);
  EXPECT_EQ(readAttribute(at(longName), commentAttribute), std::nullopt);
}

// Where reads cannot refuse to wait (tmpfs, FUSE), cachestat tells instead.
// The image lies in a folder held until the read waits, so that nothing
// comes in while the read asks, however fast the disk; a share's server
// keeps its own cache, so a share is read as it is mounted.
TEST_P(FileSystems, AReadTellsWhenItMissesThePageCache) {
  if (!test::kernelHasCachestat()) {
    GTEST_SKIP() << "this kernel has no cachestat(2)";
  }
  const FileSystemCase& kind = GetParam();
  const bool share = kind.unmount == stopShare;
  std::optional<test::HeldFolder> held;
  std::optional<TestMount> cold;
  fs::path file = at("mnt/a.jpg");
  if (!share) {
    held.emplace(at("held"));
    test::skipUnlessHeld(held->failure());
    if (IsSkipped() || HasFatalFailure()) return;
    cold.emplace(kind, held->path() / "image", at("cold"));
    ASSERT_EQ(cold->failure, std::nullopt);
    file = at("cold/a.jpg");
  }
  const std::string content(64 << 10, 'p');
  test::writeFile(file, content);
  if (!test::dropFromPageCache(file)) {
    GTEST_SKIP() << kind.name << " keeps its files in memory";
  }
  PosixFileSystem system;
  auto opened = system.openForReading(file.c_str(), {});
  ASSERT_NE(opened, nullptr);
  if (held) {
    test::dropFromPageCache(held->path() / "image");
    held->holdUntilReadOf(file);
  }
  test::CountingListener listener;
  std::string buffer(content.size(), '\0');
  EXPECT_TRUE(opened->readExactly(buffer, &listener));
  // A FUSE daemon may answer from a cache of its own; the kernel's drivers
  // must wait.
  const bool waited = !held || held->release();
  struct statfs where {};
  ASSERT_EQ(statfs(file.c_str(), &where), 0);
  if (!waited) {
    EXPECT_EQ(where.f_type, FUSE_SUPER_MAGIC) << "the read never waited";
  }
  EXPECT_EQ(listener.misses, 1);
  EXPECT_EQ(buffer, content);
}

// Hints on a share reach only just ahead, in batches, and its renames and
// comments go their own ways: each must know where its file lives.
TEST_P(FileSystems, KnowsWhetherAFileIsOnAShare) {
  test::writeFile(at("mnt/a.jpg"), std::string(4096, 'p'));
  PosixFileSystem system;
  const Prefetch hint = system.prefetch(at("mnt/a.jpg").c_str(), 1 << 20);
  EXPECT_NE(hint.outcome, Prefetch::Outcome::skipped);
  const std::string_view name = GetParam().name;
  EXPECT_EQ(system.kindOf(at("mnt/a.jpg").c_str()),
            name.starts_with("nfs")   ? nfsShare
            : name.starts_with("smb") ? smbShare
            : name == "sshfs"         ? sshfsShare
                                      : localDisk);
}

INSTANTIATE_TEST_SUITE_P(
    Each, FileSystems, ::testing::ValuesIn(fileSystems),
    [](const ::testing::TestParamInfo<FileSystemCase>& param) {
      return std::string(param.param.name);
    });

// One share served from an ext4 image (at "served", the server's own view)
// and mounted twice, at "a" and "b", each mount with a connection of its
// own: two machines on one folder.
class Shares : public WithFileSystem,
               public ::testing::WithParamInterface<const FileSystemCase*> {
 protected:
  void SetUp() override {
    mountOrSkip(*GetParam(), "a");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(test::runTool({PICSTAMP_SHARE_TOOL, "client", at("a").string(),
                             at("b").string()}),
              0);
  }
  // The server's own view of the folder.
  [[nodiscard]] fs::path served(const std::string& name) const {
    return at("a.export/" + name);
  }
};

// Runs `rename(round)` in each of two processes, the two released together
// by a barrier before every round; false when a process failed.
template <typename Rename>
bool renameInPairs(int rounds, Rename rename) {
  auto* barrier = static_cast<pthread_barrier_t*>(
      mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (barrier == MAP_FAILED) return false;
  pthread_barrierattr_t shared;
  pthread_barrierattr_init(&shared);
  pthread_barrierattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
  pthread_barrier_init(barrier, &shared, 2);
  pid_t children[2];
  for (int side = 0; side < 2; ++side) {
    children[side] = fork();
    if (children[side] == 0) {
      for (int round = 0; round < rounds; ++round) {
        pthread_barrier_wait(barrier);
        rename(side, round);
      }
      _exit(0);
    }
  }
  bool ok = true;
  for (const pid_t child : children) {
    ok = test::waitForProgram(child) == 0 && ok;
  }
  pthread_barrier_destroy(barrier);
  munmap(barrier, sizeof(pthread_barrier_t));
  return ok;
}

// Two machines rename two different pictures to one new name at the same
// moment: the one that comes second must be refused, never replace.
TEST_P(Shares, RenamesAtTheSameMomentNeverReplace) {
  constexpr int rounds = 200;
  const char* sides[] = {"a", "b"};
  std::map<std::string, std::string> originals;  // content -> old name
  for (int round = 0; round < rounds; ++round) {
    for (const char* side : sides) {
      const std::string name = side + std::to_string(round) + ".jpg";
      const std::string content = name + " content";
      test::writeFile(served(name), content);
      originals[content] = name;
    }
  }
  ASSERT_TRUE(renameInPairs(rounds, [&](int side, int round) {
    PosixFileSystem system;  // each machine its own
    const std::string mount = at(sides[side]).string() + "/";
    const std::string from =
        mount + sides[side] + std::to_string(round) + ".jpg";
    const std::string to = mount + "new" + std::to_string(round) + ".jpg";
    const RenameResult result =
        system.renameNoReplace(from.c_str(), to.c_str(), {});
    if (result.outcome != RenameOutcome::renamed &&
        result.outcome != RenameOutcome::occupied) {
      _exit(1);
    }
  }));

  std::map<std::string, std::string> seen;  // content -> name
  for (const std::string& name : listDirectory(at("a.export"))) {
    if (name == "lost+found") continue;
    const std::string content = readFile(served(name));
    ASSERT_TRUE(originals.contains(content)) << name << " holds " << content;
    ASSERT_TRUE(seen.emplace(content, name).second)
        << content << " is both " << name << " and " << seen[content];
  }
  EXPECT_EQ(seen.size(), originals.size())
      << originals.size() - seen.size() << " pictures were replaced";
}

// picstamp at once on the share's two mounts, "a" over the even and "b" over
// the odd pictures of `corpus`, in its folder "pics".
void sortOnTwoMachines(const test::Corpus& corpus, const fs::path& a,
                       const fs::path& b) {
  std::vector<std::string> halves[2] = {{"picstamp"}, {"picstamp"}};
  for (std::size_t i = 0; i < corpus.names().size(); ++i) {
    halves[i % 2].push_back(corpus.names()[i]);
  }
  const pid_t even = test::startProgram(PICSTAMP_BINARY, halves[0], a / "pics");
  const pid_t odd = test::startProgram(PICSTAMP_BINARY, halves[1], b / "pics");
  test::waitForProgram(even);
  test::waitForProgram(odd);
}

// Two machines sort one folder at once, one the even and one the odd
// pictures, whose capture seconds pair up across the two halves.
TEST_P(Shares, TwoMachinesAtOnceLoseNoPicture) {
  constexpr int pictures = 302;  // i and i + 151 share a capture second
  const test::Corpus corpus(served("pics"), pictures, pictures / 2);
  sortOnTwoMachines(corpus, at("a"), at("b"));
  // Where the share keeps no summaries (sshfs), no comment is expected.
  corpus.expectIntact(GetParam()->keepsAttributes
                          ? test::Corpus::Run::completedUninterrupted
                          : test::Corpus::Run::completed);
}

// Two machines sort one folder in several runs in a row, the folder emptied
// and filled again on the server between them, as when a card is imported
// into it again: the server gives the new files the inode numbers of the
// last run's, while each client may still hold the last run's names in its
// cache. Whatever a client shows from there, every picture is on the share
// exactly once after each run, and every comment describes the file that
// carries it. Where a client could not tell, a picture keeps its old name,
// but few do.
TEST_P(Shares, AFolderFilledAgainOnTheServerLosesNoPicture) {
  constexpr int runs = 4;
  constexpr int pictures = 302;  // i and i + 151 share a capture second
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    if (fs::exists(served("pics"))) {
      for (const fs::directory_entry& entry :
           fs::directory_iterator(served("pics"))) {
        fs::remove(entry.path());
      }
    }
    const test::Corpus corpus(served("pics"), pictures, pictures / 2);
    // Copied from the card with their times, as importers do: so the
    // server tells the same create times too.
    for (const std::string& name : corpus.names()) {
      const timespec times[2] = {{909698819, 0}, {909698819, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, served("pics/" + name).c_str(), times, 0),
                0);
    }
    sortOnTwoMachines(corpus, at("a"), at("b"));
    corpus.expectIntact(test::Corpus::Run::interrupted);
    const int kept = corpus.keptOldNames();
    std::cout << "run " << run + 1 << ": " << kept << " of " << pictures
              << " pictures kept their old names with their stamp names "
                 "free\n";
    // Each client checks with the server a name it shows from an earlier
    // run: at most 1 of 302 pictures measured left on SMB and NFS (160
    // runs, four guests at once), where a client that keeps answering from
    // its cache leaves dozens. sshfs's daemon answers names from a cache of
    // its own that no call of a client makes it check: there every picture
    // keeps its old name in a run after the first.
    if (std::string_view(GetParam()->name) != "sshfs") {
      EXPECT_LE(kept, 10) << "pictures kept their old names though the "
                             "server holds their stamp names free";
    }
  }
}

const FileSystemCase* fileSystemNamed(std::string_view name) {
  return &*std::find_if(
      std::begin(fileSystems), std::end(fileSystems),
      [&](const FileSystemCase& kind) { return kind.name == name; });
}

std::string nameOf(
    const ::testing::TestParamInfo<const FileSystemCase*>& param) {
  return param.param->name;
}

INSTANTIATE_TEST_SUITE_P(Each, Shares,
                         ::testing::Values(fileSystemNamed("smb"),
                                           fileSystemNamed("nfs"),
                                           fileSystemNamed("sshfs")),
                         nameOf);

// The connection to the share is cut at random moments while picstamp
// renames: every packet lost for a while, or the server's replies lost while
// the server is stopped and started again, so that the client retries a
// request the server carried out already, or reports it failed. Whatever
// moments the cuts fall at, once picstamp has run again over the names the
// folder then holds, every picture is there exactly once.

// A client of the share for the cuts: the fixture's own mount "a" with the
// client's defaults, or one of its own with more options.
struct CutClient {
  const char* share;
  const char* label;
  const char* options;  // none: the fixture's mount
  int runs;
};

const CutClient cutClients[] = {
    {"smb", "client defaults", nullptr, 2},
    // A hard mount waits for a server that is gone instead of failing the
    // call, so a hang must fail the test rather than pass it.
    {"smb", "hard", "hard", 2},
    {"nfs", "client defaults (hard)", nullptr, 2},
};

constexpr int picturesPerRun = 30;  // i and i + 15 share a capture second
// Each cut costs the guest seconds; after these picstamp runs on uncut.
constexpr int cutsPerRun = 3;
constexpr auto cutRunLimit = std::chrono::seconds(90);
constexpr auto rerunLimit = std::chrono::seconds(60);
// How long the client may take to show the share again after the last cut:
// the SMB client retries its reconnect every few seconds.
constexpr auto reconnectLimit = std::chrono::seconds(60);
// A request whose reply is lost must be one the server carried out: one in
// flight when replies are lost (tests/cut_share makes them come late first)
// or the first sent after. picstamp sends the link and the removal right
// after the answer before them, so strace holds each back for this long (in
// microseconds), making room for a cut to begin there.
constexpr const char* heldBack = "150000";

const fs::path cutTool =
    fs::path(PICSTAMP_SHARE_TOOL).parent_path() / "cut_share";

// A system call of picstamp's main thread, as strace -ttt -T shows it.
struct TracedCall {
  double start = 0;
  double end = 0;
  std::string name;
  std::string result;  // the value returned, or the error's name
  std::string line;
};

std::vector<TracedCall> readTrace(const fs::path& log) {
  std::vector<TracedCall> calls;
  std::map<std::string, TracedCall> unfinished;  // by thread
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string thread;
    double time = 0;
    std::string rest;
    if (!(words >> thread >> time) || !std::getline(words >> std::ws, rest)) {
      continue;
    }
    TracedCall call;
    if (rest.starts_with("<... ")) {
      const auto it = unfinished.find(thread);
      if (it == unfinished.end()) continue;
      call = std::move(it->second);
      unfinished.erase(it);
      call.line += " " + rest;
    } else if (rest.starts_with("+++") || rest.starts_with("---")) {
      continue;
    } else {
      call.start = time;
      call.name = rest.substr(0, rest.find('('));
      // strace's seccomp filter lets through calls it has no name for.
      if (call.name.starts_with("syscall_")) continue;
      call.line = rest;
      if (rest.ends_with("<unfinished ...>")) {
        unfinished[thread] = std::move(call);
        continue;
      }
    }
    const auto equals = rest.rfind(") = ");
    const auto duration = rest.rfind('<');
    if (equals == std::string::npos || duration == std::string::npos ||
        duration < equals) {
      continue;
    }
    std::istringstream value(rest.substr(equals + 4));
    std::string returned;
    std::string error;
    value >> returned >> error;
    call.result = returned == "-1" ? error : returned;
    call.end = call.start + std::stod(rest.substr(duration + 1));
    calls.push_back(std::move(call));
  }
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  return calls;
}

// A cut as tests/cut_share logs it: from when packets were lost until they
// flowed again.
struct Cut {
  std::string kind;
  double start = 0;
  double end = 0;
};

std::vector<Cut> readCuts(const fs::path& log) {
  std::vector<Cut> cuts;
  std::ifstream in(log);
  Cut cut;
  while (in >> cut.kind >> cut.start >> cut.end) cuts.push_back(cut);
  return cuts;
}

// Where in picstamp's sequence a cut fell: in the call that waited for the
// server when packets stopped, or after the last call that had returned.
std::string phaseOf(const Cut& cut, const std::vector<TracedCall>& calls) {
  const TracedCall* last = nullptr;
  for (const TracedCall& call : calls) {
    if (call.start > cut.start) break;
    last = &call;
  }
  if (last == nullptr) return "before the first link";
  return (last->end >= cut.start ? "in " : "after ") + last->name;
}

// picstamp (under strace) over `names` in `directory`, waited for until
// `limit`: its exit status, or nothing when it was killed for taking longer.
// While it runs, `meanwhile` is called again and again; then its links and
// removals are held back before they are sent.
std::optional<int> runTraced(const std::vector<std::string>& names,
                             const fs::path& directory, const fs::path& log,
                             std::chrono::seconds limit,
                             const std::function<void()>& meanwhile = {}) {
  const std::string traced = "trace=link,unlink,renameat2,setxattr";
  std::vector<std::string> words = {"strace", "-f", "--seccomp-bpf",
                                    "-ttt",   "-T", "-e",
                                    traced,   "-o", log.string()};
  if (meanwhile) {
    words.insert(words.end(), {"-e", std::string("inject=link,unlink:") +
                                         "delay_enter=" + heldBack});
  }
  words.emplace_back(PICSTAMP_BINARY);
  words.insert(words.end(), names.begin(), names.end());
  const pid_t pid = test::startProgram("strace", words, directory);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto finished = [&]() -> std::optional<int> {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto status = finished()) return status;
    if (meanwhile) {
      meanwhile();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // picstamp first: strace would let it run on.
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" +
                         std::to_string(pid) + "/children");
  pid_t child = 0;
  while (children >> child) kill(child, SIGKILL);
  kill(pid, SIGKILL);
  test::waitForProgram(pid);
  return std::nullopt;
}

// The command that mounts the share with more options than the fixture's:
// the options tests/share mounts with, and `options`.
std::vector<std::string> smbMount(const std::string& options) {
  const std::string all = "guest,vers=3.1.1,nosharesock," + options;
  return {"mount", "-t", "cifs", "-o", all, "//127.0.0.1/pics"};
}

// The names in `directory`, by the file they name.
std::map<ino_t, std::vector<std::string>> namesByFile(
    const fs::path& directory) {
  std::map<ino_t, std::vector<std::string>> names;
  for (const std::string& name : listDirectory(directory)) {
    struct stat st {};
    if (lstat((directory / name).c_str(), &st) == 0) {
      names[st.st_ino].push_back(name);
    }
  }
  return names;
}

// The names in `directory` that share their file with another name there.
int namesSharingAFile(const fs::path& directory) {
  const auto names = namesByFile(directory);
  return static_cast<int>(
      std::count_if(names.begin(), names.end(),
                    [](const auto& n) { return n.second.size() > 1; }));
}

// How the client shows the files that the server holds under two names,
// with the mount's options and the kernel's last messages: what a re-run's
// check of whether two names are one file was given.
std::string clientViewOfTwoNames(const fs::path& served, const fs::path& mount,
                                 const std::string& folder) {
  std::ostringstream text;
  for (const auto& [inode, each] : namesByFile(served / folder)) {
    if (each.size() < 2) continue;
    for (const std::string& name : each) {
      struct stat st {};
      text << "  " << name << " on the client: ";
      if (lstat((mount / folder / name).c_str(), &st) == 0) {
        text << "inode " << st.st_ino << ", " << st.st_nlink << " links\n";
      } else {
        text << std::error_code(errno, std::generic_category()).message()
             << "\n";
      }
    }
  }
  const test::ProgramResult log = test::runProgram(
      "/bin/sh",
      {"sh", "-c", R"(grep -F " $1 " /proc/self/mountinfo; dmesg | tail -n 12)",
       "sh", mount.string()},
      mount);
  return text.str() + log.out;
}

bool overlaps(const TracedCall& call, const Cut& cut) {
  return call.start <= cut.end && call.end >= cut.start;
}

// The failed calls of a trace with the call before each: what led to it.
// A link refused outside the cuts is a collision of capture seconds.
std::string failedCalls(const std::vector<TracedCall>& calls,
                        const std::vector<Cut>& cuts) {
  std::string text;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    if (call.result == "0" ||
        (call.name == "link" && call.result == "EEXIST" &&
         std::none_of(cuts.begin(), cuts.end(),
                      [&](const Cut& cut) { return overlaps(call, cut); }))) {
      continue;
    }
    if (i > 0) text += "    " + calls[i - 1].line + "\n";
    text += "  > " + calls[i].line + "\n";
  }
  return text;
}

std::string seconds(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value;
  return text.str();
}

// Whether the client shows every one of `names` in `folder` within `limit`:
// a share's client reconnects in its own time after a cut.
bool clientSees(const fs::path& folder, const std::vector<std::string>& names,
                std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool all =
        std::all_of(names.begin(), names.end(), [&](const auto& name) {
          std::error_code ignored;
          return fs::exists(folder / name, ignored);
        });
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The seed of the cuts' moments: PICSTAMP_CUT_SEED's, so that a failed
// run's moments can be chosen again, or a fresh one.
std::uint32_t cutSeed() {
  std::uint32_t seed = std::random_device{}();
  if (const char* chosen = std::getenv("PICSTAMP_CUT_SEED")) {
    seed = static_cast<std::uint32_t>(std::stoul(chosen));
  }
  return seed;
}

// What one run under cuts leaves beside its folder.
struct CutRunLogs {
  fs::path cuts;     // tests/cut_share's log of the cuts
  fs::path errors;   // what tests/cut_share said when it failed
  fs::path trace;    // picstamp's calls while cut
  fs::path retrace;  // and in the re-run
};

// Cuts the connection one after another, at random moments, while picstamp
// runs: cutsPerRun of them, then it runs on uncut. A cut that tests/cut_share
// cannot make fails the test.
class Cutter {
 public:
  Cutter(std::mt19937& random, const CutRunLogs& logs)
      : random_(&random), logs_(&logs) {}

  // Called again and again until picstamp ends.
  void next() {
    if (made_ == cutsPerRun || ::testing::Test::HasFailure()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    ++made_;
    std::this_thread::sleep_for(
        std::chrono::duration<double>(between(0.2, 1.5)));
    std::vector<std::string> words = {
        "sh",
        "-c",
        R"(errors=$1; shift; exec "$@" 2>>"$errors")",
        "sh",
        logs_->errors.string(),
        cutTool.string()};
    if (between(0, 4) < 1) {
      words.insert(words.end(), {"drop", seconds(between(0.3, 1.5))});
    } else {
      words.insert(words.end(), {"restart", seconds(between(0.1, 0.8)),
                                 seconds(between(0.1, 0.6))});
    }
    words.push_back(logs_->cuts.string());
    if (test::runTool(words) != 0) {
      ADD_FAILURE() << "cut_share failed: " << readFile(logs_->errors);
    }
  }

 private:
  double between(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(*random_);
  }

  std::mt19937* random_;
  const CutRunLogs* logs_;
  int made_ = 0;
};

// What the cuts of one client's runs came to: how many of each kind, where
// in picstamp's sequence they fell and which calls they hit. Reported only:
// whatever moments they fell at, the verdict is the same.
struct CutStatistics {
  std::chrono::steady_clock::time_point began =
      std::chrono::steady_clock::now();
  std::map<std::string, int> kinds;
  std::map<std::string, int> phases;
  std::map<std::string, int> hit;  // call = result -> cuts
  int betweenLinkAndRemoval = 0;
  int duringAComment = 0;           // a comment and a link or removal both cut
  std::vector<int> namesOfOneFile;  // in the served folder after each cut run

  void add(const std::vector<Cut>& cuts, const std::vector<TracedCall>& calls,
           int sharingNames) {
    for (const Cut& each : cuts) {
      ++kinds[each.kind];
      const std::string phase = phaseOf(each, calls);
      ++phases[phase];
      betweenLinkAndRemoval +=
          phase == "in link" || phase == "after link" || phase == "in unlink";
      bool comment = false;
      bool rename = false;
      for (const TracedCall& call : calls) {
        if (overlaps(call, each)) {
          ++hit[call.name + " = " + call.result];
          (call.name == "setxattr" ? comment : rename) = true;
        }
      }
      duringAComment += comment && rename;
    }
    namesOfOneFile.push_back(sharingNames);
  }

  [[nodiscard]] std::string report(std::string_view share,
                                   const CutClient& client,
                                   std::uint32_t seed) const {
    std::ostringstream text;
    text << share << ", " << client.label << ": PICSTAMP_CUT_SEED=" << seed
         << ", " << client.runs << " runs of " << picturesPerRun
         << " pictures in "
         << std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - began)
                .count()
         << " s; cuts survived:";
    for (const auto& [kind, count] : kinds) text << " " << kind << " " << count;
    text << "\n  where they fell:";
    for (const auto& [phase, count] : phases) {
      text << " " << phase << " " << count << ",";
    }
    text << " between a link and its removal " << betweenLinkAndRemoval
         << ", in a comment and a link or removal both " << duringAComment
         << "\n  calls they hit:";
    for (const auto& [call, count] : hit) {
      text << " " << call << " (" << count << "),";
    }
    text << "\n  files under two names after each cut run:";
    for (const int count : namesOfOneFile) text << " " << count;
    text << "\n";
    return text.str();
  }
};

// What a failed run under cuts was given: each cut and where it fell, the
// calls that failed while cut and in the re-run, and `twoNames`, how the
// client shows the files that the server holds under two names.
std::string cutRunDiagnosis(const std::vector<Cut>& cuts,
                            const std::vector<TracedCall>& calls,
                            const std::vector<TracedCall>& rerunCalls,
                            const std::string& twoNames) {
  std::string text = "cuts\n";
  for (const Cut& each : cuts) {
    text += "  " + each.kind + " " + seconds(each.start) + " to " +
            seconds(each.end) + ", " + phaseOf(each, calls) + "\n";
  }
  return text + "failed calls while cut\n" + failedCalls(calls, cuts) +
         "failed calls of the re-run\n" + failedCalls(rerunCalls, {}) +
         "names of one file after the re-run\n" + twoNames;
}

TEST_P(Shares, ConnectionCutAtRandomMomentsLosesNoPicture) {
  // The cuts take over lo, which everyone on a machine shares.
  if (std::getenv("PICSTAMP_IN_GUEST") == nullptr) {
    test::skipUnlessRequired(
        "cutting the connection takes over lo: it runs in the guests",
        test::Required::inGuests);
    return;
  }
  if (test::runTool({"sh", "-c", "command -v tc && command -v strace"}) != 0) {
    test::skipUnlessRequired("tc (iproute2) and strace are needed");
    return;
  }
  const std::string_view share = GetParam()->name;
  const std::uint32_t seed = cutSeed();
  std::mt19937 random(seed);

  for (const CutClient& client : cutClients) {
    if (client.share != share) continue;
    SCOPED_TRACE(std::string(client.label) +
                 ", PICSTAMP_CUT_SEED=" + std::to_string(seed));
    CutStatistics statistics;
    std::optional<test::ToolMount> own;
    fs::path mount = at("a");
    if (client.options != nullptr) {
      mount = at(client.options);
      own.emplace(smbMount(client.options), mount);
      ASSERT_TRUE(own->mounted()) << "cannot mount with " << client.options;
    }
    for (int run = 1; run <= client.runs; ++run) {
      const std::string folder = std::string("cuts-") +
                                 (client.options ? client.options : "") +
                                 std::to_string(run);
      const test::Corpus corpus(served(folder), picturesPerRun,
                                picturesPerRun / 2);
      const CutRunLogs logs = {at(folder + ".cuts"), at(folder + ".errors"),
                               at(folder + ".trace"), at(folder + ".retrace")};
      Cutter cutter(random, logs);
      const auto cutRun = runTraced(corpus.names(), mount / folder, logs.trace,
                                    cutRunLimit, [&] { cutter.next(); });
      ASSERT_TRUE(cutRun) << "picstamp did not end within " << cutRunLimit
                          << " while cut: it hangs";
      const std::vector<TracedCall> calls = readTrace(logs.trace);
      const std::vector<Cut> cuts = readCuts(logs.cuts);
      statistics.add(cuts, calls, namesSharingAFile(served(folder)));

      // The re-run is for once the share answers again: the client may take
      // a while to reconnect after the last cut.
      const std::vector<std::string> left = listDirectory(served(folder));
      ASSERT_TRUE(clientSees(mount / folder, left, reconnectLimit))
          << "the client did not see the folder's names again within "
          << reconnectLimit;
      const auto rerun =
          runTraced(left, mount / folder, logs.retrace, rerunLimit);
      ASSERT_TRUE(rerun) << "picstamp did not end within " << rerunLimit
                         << " after the cuts: it hangs";
      const std::vector<TracedCall> rerunCalls = readTrace(logs.retrace);
      for (const std::string& name : listDirectory(served(folder))) {
        EXPECT_FALSE(name.starts_with(".")) << "stray " << name;
      }
      // The client's RENAME_NOREPLACE checks only its own view: a folder
      // whose kind could not be learned while cut is still renamed by link.
      for (const auto* trace : {&calls, &rerunCalls}) {
        for (const TracedCall& call : *trace) {
          EXPECT_NE(call.name, "renameat2") << call.line;
        }
      }
      corpus.expectIntact(test::Corpus::Run::completedUninterrupted);
      if (HasFailure()) {
        ADD_FAILURE() << "run " << run << ": "
                      << cutRunDiagnosis(
                             cuts, calls, rerunCalls,
                             clientViewOfTwoNames(served(""), mount, folder));
        break;
      }
    }
    std::cout << statistics.report(share, client, seed) << std::flush;
  }
}

using SmbShare = Shares;

// An OS/2 or Windows machine on the share sees the summary as the extended
// attribute .COMMENTS, byte for byte.
TEST_P(SmbShare, AnotherClientReadsTheCommentAsOs2Attribute) {
  addPicture("a/PICT0001.JPG");
  EXPECT_EQ(picstamp({"a/PICT0001.JPG"}).out,
            "Renaming a/PICT0001.JPG to a/" + defaultStamp + ".JPG\n");
  const auto listing =
      test::runProgram("smbclient",
                       {"smbclient", "//127.0.0.1/pics", "-N", "-c",
                        "geteas " + defaultStamp + ".JPG"},
                       dir());
  ASSERT_EQ(listing.status, 0) << listing.err;
  // ".COMMENTS (0) =", then lines such as "[0000] DF FF 00 ...  text".
  std::istringstream lines(listing.out);
  std::string line;
  std::string value;
  bool inComment = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(".COMMENTS ")) {
      inComment = true;
    } else if (inComment && line.starts_with("[")) {
      std::istringstream bytes(line.substr(line.find(']') + 1, 3 * 16 + 2));
      std::string hex;
      while (bytes >> hex) {
        value.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      }
    } else {
      inComment = false;
    }
  }
  EXPECT_EQ(value, attributeValue(defaultComment)) << listing.out;
}

// Linux's SMB client keeps a file's pages while it holds a read lease and
// the server shows the same size and modification time, and it keys them
// by the server's inode number: so a file that the server rewrote behind
// the lease, or one that the server gave an earlier file's inode number
// (a folder emptied and filled again), reads as the earlier bytes through
// the page cache.

// Opens `client` as another program would and keeps it open, read whole:
// the client then holds a read lease and its pages.
std::ifstream holdOpen(const fs::path& client) {
  std::ifstream held(client, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(held), {});
  EXPECT_FALSE(bytes.empty()) << client;
  return held;
}

// Rewrites the server's own `server` in place with `content`, of its size,
// and gives it back its times; `client`, the same file through a mount that
// holds it open, must then still read as before, or nothing here would show
// a stale page.
void rewriteBehindTheLease(const fs::path& server, const fs::path& client,
                           const std::string& content) {
  struct stat before {};
  ASSERT_EQ(stat(server.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), content.size());
  std::fstream(server, std::ios::binary | std::ios::in | std::ios::out)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, server.c_str(), times, 0), 0);
  ASSERT_NE(readFile(client), content)
      << "the client reads " << client
      << " as the server holds it: nothing here shows a stale page";
}

// Pictures of one size are rewritten in place on the server, each with
// another's capture time, while another program keeps them open. Each must
// be named after, and carry the summary of, what the server holds.
TEST_P(SmbShare, EachPictureIsReadAsTheServerHoldsIt) {
  constexpr std::size_t pictures = 4;
  // 98-10-29, 22:06:50 and the seconds after it.
  const auto timeOf = [](std::size_t i) {
    return "90969881" + std::to_string(i);
  };
  std::vector<std::string> names;
  std::vector<std::ifstream> held;  // the other program's descriptors
  for (std::size_t i = 0; i < pictures; ++i) {
    names.push_back("p" + std::to_string(i) + ".jpg");
    addPicture("a/" + names.back(), test::capturedAt(timeOf(i)));
    held.push_back(holdOpen(at("a/" + names.back())));
  }
  for (std::size_t i = 0; i < pictures; ++i) {
    // Picture i now holds the time of picture i + 1, in the same bytes.
    rewriteBehindTheLease(
        served(names[i]), at("a/" + names[i]),
        samples::sampleJpeg(test::capturedAt(timeOf((i + 1) % pictures))));
  }

  std::vector<std::string> arguments;
  std::string expected;
  for (std::size_t i = 0; i < pictures; ++i) {
    arguments.push_back("a/" + names[i]);
    expected += "Renaming a/" + names[i] + " to a/98-10-29_22-06-5" +
                std::to_string((i + 1) % pictures) + ".jpg\n";
  }
  const auto result = picstamp(arguments);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
  for (std::size_t i = 0; i < pictures; ++i) {
    const std::size_t second = (i + 1) % pictures;
    const fs::path renamed =
        served("98-10-29_22-06-5" + std::to_string(second) + ".jpg");
    EXPECT_EQ(readAttribute(renamed, test::commentAttribute),
              attributeValue(
                  test::summary("98-10-29, 22:06:5" + std::to_string(second))))
        << renamed;
  }
}

// The server's word on what a name holds, which alone lets the rename
// remove a name on a share, is the server's where the client's pages hold
// other bytes for that name.
TEST_P(SmbShare, TheServersWordOnANameIsNotTheClientsPages) {
  const std::string before =
      addPicture("a/p.jpg", test::capturedAt("909698810"));
  const std::ifstream held = holdOpen(at("a/p.jpg"));
  const std::string after = samples::sampleJpeg(test::capturedAt("909698811"));
  rewriteBehindTheLease(served("p.jpg"), at("a/p.jpg"), after);
  const RenameCalls& calls = systemRenameCalls();
  EXPECT_FALSE(calls.holdsBytes(at("a/p.jpg").c_str(), before));
  EXPECT_TRUE(calls.holdsBytes(at("a/p.jpg").c_str(), after));
}

INSTANTIATE_TEST_SUITE_P(Each, SmbShare,
                         ::testing::Values(fileSystemNamed("smb")), nameOf);

// How many requests of the kind `operation` the NFS client of the mount at
// `mount` has sent so far.
long nfsRequests(const fs::path& mount, std::string_view operation) {
  std::ifstream stats("/proc/self/mountstats");
  const std::string ours = " mounted on " + mount.string() + " with fstype nfs";
  const std::string wanted = std::string(operation) + ":";
  bool inMount = false;
  std::string line;
  while (std::getline(stats, line)) {
    if (line.starts_with("device ")) {
      inMount = line.find(ours) != std::string::npos;
      continue;
    }
    std::istringstream words(line);
    std::string kind;
    long count = 0;
    if (inMount && words >> kind >> count && kind == wanted) return count;
  }
  return -1;
}

using NfsShare = Shares;

// picstamp reads a picture through the descriptor that its hint kept open,
// and that descriptor's close ends before the old name is removed: the NFS
// client renames a removed name whose file is still open to ".nfs..." (a
// RENAME in its counts) and removes that only at the close.
TEST_P(NfsShare, NoNameIsRemovedWhileItsFileIsOpen) {
  const test::Corpus corpus(served("pics"), 40, 40);
  std::vector<std::string> arguments = {"picstamp"};
  arguments.insert(arguments.end(), corpus.names().begin(),
                   corpus.names().end());
  const long renamesBefore = nfsRequests(at("a"), "RENAME");
  ASSERT_GE(renamesBefore, 0) << "no NFS counts for " << at("a");
  const auto result =
      test::runProgram(PICSTAMP_BINARY, arguments, at("a/pics"));
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(nfsRequests(at("a"), "RENAME") - renamesBefore, 0);
  corpus.expectIntact(test::Corpus::Run::completedUninterrupted);
}

INSTANTIATE_TEST_SUITE_P(Each, NfsShare,
                         ::testing::Values(fileSystemNamed("nfs")), nameOf);

}  // namespace
}  // namespace picstamp
