// picstamp on each file system where pictures live: Linux disks, camera
// cards, Windows disks and network shares, in the kernel and through FUSE.
// Through FUSE a rename cannot refuse to replace, so NTFS and fuse2fs take
// the hard-link path and FAT and exFAT, which have no hard links either, the
// check and plain rename; FAT and exFAT keep no user attributes. SMB and NFS
// shares take the hard-link path, which their servers refuse onto a taken
// name. The kernel's FAT, exFAT and NTFS drivers and the shares run where
// the kernel has the driver: in the guests that boot Debian's kernels.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "corpus.h"
#include "picstamp_test.h"
#include "platform/posix_file_system.h"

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
            const fs::path& where)
      : where_(where), unmount_(with(kind.unmount, {where.string()})) {
    fs::create_directories(where);
    std::string source = "none";
    if (!kind.format.empty()) {
      { std::ofstream file(image, std::ios::binary); }
      fs::resize_file(image, kind.imageBytes);
      source = image.string();
      if (const int status = test::runTool(with(kind.format, {source}));
          status != 0) {
        failure =
            kind.format.front() + " failed (" + std::to_string(status) + ")";
        return;
      }
    }
    if (const int status =
            test::runTool(with(kind.mount, {source, where.string()}));
        status != 0) {
      failure = kind.mount.front() + " failed (" + std::to_string(status) + ")";
      return;
    }
    mounted_ = true;
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount() {
    // A FUSE daemon leaves once its mount is gone.
    if (mounted_ && test::runTool(unmount_) != 0) {
      umount2(where_.c_str(), MNT_DETACH);
    }
  }

  std::optional<std::string> failure;

 private:
  fs::path where_;
  std::vector<std::string> unmount_;
  bool mounted_ = false;
};

// A test with a file system of its own in the scratch directory.
class WithFileSystem : public test::PicstampTest {
 protected:
  // Mounts `kind` at `where`, or skips the test saying why.
  void mountOrSkip(const FileSystemCase& kind, const std::string& where) {
    // CI sets it, so that a missing tool fails instead of skipping there.
    const bool required = test::everyFileSystemTestMustRun();
    if (geteuid() != 0) {
      if (required) FAIL() << "mounting file systems needs root";
      GTEST_SKIP() << "mounting file systems needs root";
    }
    for (const std::string& driver : kind.drivers) {
      if (!kernelHas(driver)) {
        GTEST_SKIP() << "this kernel has no " << driver << " driver";
      }
    }
    mount_.emplace(kind, at("image"), at(where));
    if (mount_->failure) {
      const std::string why = *mount_->failure + ": are " + kind.package +
                              " installed, and loop devices and FUSE at hand?";
      if (required) FAIL() << why;
      GTEST_SKIP() << why;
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

class CountingListener final : public CacheMissListener {
 public:
  void onCacheMiss() override { ++misses; }
  int misses = 0;
};

// Where reads cannot refuse to wait (tmpfs, FUSE), cachestat tells instead.
TEST_P(FileSystems, AReadTellsWhenItMissesThePageCache) {
  if (syscall(451, -1, nullptr, nullptr, 0) == -1 && errno == ENOSYS) {
    GTEST_SKIP() << "this kernel has no cachestat(2)";
  }
  const std::string content(64 << 10, 'p');
  test::writeFile(at("mnt/a.jpg"), content);
  if (!test::dropFromPageCache(at("mnt/a.jpg"))) {
    GTEST_SKIP() << GetParam().name << " keeps its files in memory";
  }
  PosixFileSystem system;
  CountingListener listener;
  std::string buffer(content.size(), '\0');
  ASSERT_TRUE(system.openForReading(at("mnt/a.jpg").c_str())
                  ->readExactly(buffer, &listener));
  EXPECT_EQ(listener.misses, 1);
  EXPECT_EQ(buffer, content);
}

// Hints on a share reach only just ahead, in batches: each must know where
// its file lives.
TEST_P(FileSystems, AHintTellsWhetherItsFileIsOnAShare) {
  test::writeFile(at("mnt/a.jpg"), std::string(4096, 'p'));
  PosixFileSystem system;
  const Prefetch hint = system.prefetch(at("mnt/a.jpg").c_str(), 1 << 20);
  EXPECT_NE(hint.outcome, Prefetch::Outcome::skipped);
  const std::string_view name = GetParam().name;
  EXPECT_EQ(hint.onShare, name == "smb" || name == "nfs");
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
    const int error = system.renameNoReplace(from.c_str(), to.c_str());
    if (error != 0 && error != EEXIST) _exit(1);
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

// Two machines sort one folder at once, one the even and one the odd
// pictures, whose capture seconds pair up across the two halves.
TEST_P(Shares, TwoMachinesAtOnceLoseNoPicture) {
  constexpr int pictures = 302;  // i and i + 151 share a capture second
  const test::Corpus corpus(served("pics"), pictures, pictures / 2);
  std::vector<std::string> halves[2] = {{"picstamp"}, {"picstamp"}};
  for (std::size_t i = 0; i < corpus.names().size(); ++i) {
    halves[i % 2].push_back(corpus.names()[i]);
  }
  const pid_t even =
      test::startProgram(PICSTAMP_BINARY, halves[0], at("a/pics"));
  const pid_t odd =
      test::startProgram(PICSTAMP_BINARY, halves[1], at("b/pics"));
  test::waitForProgram(even);
  test::waitForProgram(odd);
  corpus.expectIntact(test::Corpus::Run::completedUninterrupted);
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
                                           fileSystemNamed("nfs")),
                         nameOf);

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

INSTANTIATE_TEST_SUITE_P(Each, SmbShare,
                         ::testing::Values(fileSystemNamed("smb")), nameOf);

}  // namespace
}  // namespace picstamp
