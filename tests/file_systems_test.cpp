// picstamp on each file system where pictures live: Linux disks, camera
// cards and Windows disks, in the kernel and through FUSE. Through FUSE a
// rename cannot refuse to replace, so NTFS and fuse2fs take the hard-link
// path and FAT and exFAT, which have no hard links either, the check and
// plain rename; FAT and exFAT keep no user attributes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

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
};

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
};

void PrintTo(const FileSystemCase& kind, std::ostream* out) {
  *out << kind.name;
}

std::vector<std::string> with(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// A file system of `kind` mounted on `where` until destroyed; when it cannot
// be made or mounted, `failure` says why.
class TestMount {
 public:
  TestMount(const FileSystemCase& kind, const fs::path& image,
            const fs::path& where)
      : where_(where) {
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
    if (mounted_ && test::runTool({"umount", where_.string()}) != 0) {
      umount2(where_.c_str(), MNT_DETACH);
    }
  }

  std::optional<std::string> failure;

 private:
  fs::path where_;
  bool mounted_ = false;
};

class FileSystems : public test::PicstampTest,
                    public ::testing::WithParamInterface<FileSystemCase> {
 protected:
  // Mounts the file system at mnt, or skips the test saying why.
  void SetUp() override {
    const FileSystemCase& kind = GetParam();
    // CI sets this, so that a missing tool fails instead of skipping there.
    const bool required =
        std::getenv("PICSTAMP_TEST_ALL_FILE_SYSTEMS") != nullptr;
    if (geteuid() != 0) {
      if (required) FAIL() << "mounting file systems needs root";
      GTEST_SKIP() << "mounting file systems needs root";
    }
    mount_.emplace(kind, at("image"), at("mnt"));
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

INSTANTIATE_TEST_SUITE_P(
    Each, FileSystems, ::testing::ValuesIn(fileSystems),
    [](const ::testing::TestParamInfo<FileSystemCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace picstamp
