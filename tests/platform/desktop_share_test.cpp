#include "platform/desktop_share.h"

#include <gtest/gtest.h>

#include <string>

namespace picstamp {
namespace {

// Lines of /proc/self/mountinfo as a desktop machine has them.
constexpr std::string_view mountTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "41 22 0:40 / /run/user/999/gvfs rw,nosuid,nodev,relatime shared:21 - "
    "fuse.gvfsd-fuse gvfsd-fuse rw,user_id=999,group_id=999\n"
    "43 22 0:42 / /media/card rw,relatime shared:23 - fuse.fusefat "
    "/dev/sdb1 rw,user_id=0,group_id=0\n"
    "44 22 0:43 / /home/ann\\040b/gvfs rw,relatime - fuse.gvfsd-fuse "
    "gvfsd-fuse rw,user_id=1000\n"
    "45 22 0:40 /smb-share:server=nas,share=pics /mnt/pics rw - "
    "fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "46 22 0:40 /sftp:host=nas /mnt/sftp rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "47 22 0:44 / /short\n"
    "49 41 0:40 /smb-share:server=nas,share=pics /run/user/999/gvfs/pics rw "
    "- fuse.gvfsd-fuse gvfsd-fuse rw\n";

TEST(InDesktopSmbShare, OnlyAnSmbShareFolderOfTheGvfsMount) {
  constexpr std::string_view smb =
      "/smb-share:port=4455,server=127.0.0.1,share=pics";
  struct Case {
    MountOf mount;
    std::string directory;
    bool inShare;
  } const cases[] = {
      {{41}, "/run/user/999/gvfs" + std::string(smb), true},
      {{41}, "/run/user/999/gvfs" + std::string(smb) + "/2024/trip", true},
      // Other backends of the same mount: not known to replace.
      {{41}, "/run/user/999/gvfs/sftp:host=nas/pics", false},
      {{41}, "/run/user/999/gvfs", false},
      // A FUSE file system of another daemon, and an unlisted mount.
      {{43}, "/media/card" + std::string(smb), false},
      {{48}, "/run/user/999/gvfs" + std::string(smb), false},
      // A bind mount of a share's folder, or of another backend's.
      {{45}, "/mnt/pics", true},
      {{45}, "/mnt/pics/2024", true},
      {{46}, "/mnt/sftp/pics", false},
      // A line cut short.
      {{47}, "/short/smb-share:server=nas", false},
      // A mount point with a blank, which mountinfo writes as \040.
      {{44}, "/home/ann b/gvfs" + std::string(smb), true},
      {{44}, "/home/ann\\040b/gvfs" + std::string(smb), false},
      // A name that merely begins like the mount point.
      {{41}, "/run/user/999/gvfsx" + std::string(smb), false},
      {{41}, "/run/user/999/gvfsx" + std::string(smb).substr(1), false},
      // Before Linux 5.8 the mount is found by its device: of the lines of
      // 0:40, the one whose mount point the directory lies below.
      {{.major = 0, .minor = 40},
       "/run/user/999/gvfs" + std::string(smb),
       true},
      {{.major = 0, .minor = 40}, "/mnt/pics/2024", true},
      {{.major = 0, .minor = 40}, "/run/user/999/gvfs/pics/2024", true},
      {{.major = 0, .minor = 40}, "/mnt/sftp/pics", false},
      {{.major = 0, .minor = 40}, "/run/user/999/gvfs/sftp:host=nas", false},
      {{.major = 0, .minor = 42}, "/media/card" + std::string(smb), false},
      {{.major = 0, .minor = 99},
       "/run/user/999/gvfs" + std::string(smb),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inDesktopSmbShare(mountTable, c.mount, c.directory), c.inShare)
        << c.mount.id.value_or(0) << " " << c.mount.major << ":"
        << c.mount.minor << " " << c.directory;
  }
}

TEST(InDesktopSmbShare, NotWhereThisMachineHasNoGvfsMount) {
  EXPECT_FALSE(inDesktopSmbShare("."));
  EXPECT_FALSE(inDesktopSmbShare("/"));
  EXPECT_FALSE(inDesktopSmbShare("/nonexistent/directory"));
}

// sshfs is told by its mount's type alone, the mount found by its id or,
// before Linux 5.8, by its device.
TEST(IsSshfsMount, OnlyAMountOfSshfsType) {
  constexpr std::string_view table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "50 22 0:45 / /mnt/nas rw,nosuid,nodev,relatime shared:30 - fuse.sshfs "
      "ann@nas:/pics rw,user_id=0,group_id=0\n"
      "51 22 0:46 / /mnt/other rw - fuse.sshfsx other rw\n"
      "52 22 0:47 / /short\n";
  const struct {
    MountOf mount;
    std::string_view directory;
    bool sshfs;
  } cases[] = {
      {{50}, "/mnt/nas", true},
      {{22}, "/", false},
      {{51}, "/mnt/other", false},
      {{52}, "/short", false},
      {{53}, "/mnt/nas", false},
      {{.major = 0, .minor = 45}, "/mnt/nas/2024", true},
      {{.major = 0, .minor = 46}, "/mnt/other", false},
      {{.major = 8, .minor = 1}, "/home", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSshfsMount(table, c.mount, c.directory), c.sshfs)
        << c.mount.id.value_or(0) << " " << c.directory;
  }
  EXPECT_FALSE(isSshfsMount(mountTable, {41}, "/run/user/999/gvfs"));
  EXPECT_FALSE(onSshfs("/"));
}

}  // namespace
}  // namespace picstamp
