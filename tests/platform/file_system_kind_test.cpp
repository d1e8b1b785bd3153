#include "platform/file_system_kind.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

namespace picstamp {
namespace {

// Shares take the hard link: the SMB client's RENAME_NOREPLACE checks only
// its own view, and NFS has none. The NFS client sends each request at
// once; the SMB client, under either of its types, holds one while another
// is unanswered. Only FUSE asks which mount it is.
TEST(FileSystemKind, FollowsTheFileSystemType) {
  const struct {
    const char* name;
    long type;
    bool inDesktopSmbShare;
    NoReplaceMethod method;
    ShareClient client;
  } cases[] = {
      {"cifs", CIFS_SUPER_MAGIC, false, NoReplaceMethod::hardLink,
       ShareClient::takesTurns},
      {"smb2", SMB2_SUPER_MAGIC, false, NoReplaceMethod::hardLink,
       ShareClient::takesTurns},
      {"nfs", NFS_SUPER_MAGIC, false, NoReplaceMethod::hardLink,
       ShareClient::sendsAtOnce},
      {"ext4", EXT4_SUPER_MAGIC, false, NoReplaceMethod::renameFlag,
       ShareClient::none},
      {"unknown", 0, false, NoReplaceMethod::hardLink, ShareClient::none},
      {"fuse", FUSE_SUPER_MAGIC, false, NoReplaceMethod::renameFlag,
       ShareClient::none},
      {"gvfs's smb", FUSE_SUPER_MAGIC, true, NoReplaceMethod::none,
       ShareClient::none},
      {"ext4, whatever the mount", EXT4_SUPER_MAGIC, true,
       NoReplaceMethod::renameFlag, ShareClient::none},
  };
  for (const auto& c : cases) {
    const FileSystemKind kind = fileSystemKind(c.type, c.inDesktopSmbShare);
    EXPECT_EQ(kind.renameMethod, c.method) << c.name;
    EXPECT_EQ(kind.client, c.client) << c.name;
    EXPECT_EQ(kind.hintsKeepDescriptors, c.type == NFS_SUPER_MAGIC) << c.name;
    // Comments go beside the next files only on a share, and a refusal
    // says why.
    EXPECT_EQ(kind.commentThreads > 0, kind.isShare()) << c.name;
    EXPECT_EQ(kind.renameRefusal.empty(),
              kind.renameMethod != NoReplaceMethod::none)
        << c.name;
  }
  EXPECT_FALSE(kindDependsOnMount(EXT4_SUPER_MAGIC));
  EXPECT_TRUE(kindDependsOnMount(FUSE_SUPER_MAGIC));
}

// A folder whose file system could not be learned may be a share: it takes
// the hard link and the server's word, and no groups sized for one client.
TEST(FileSystemKind, AnUnlearnedFileSystemIsTreatedAsAShare) {
  const FileSystemKind kind = fileSystemKind(unknownFileSystemType, false);
  EXPECT_EQ(kind, unknownFileSystem);
  EXPECT_EQ(kind.renameMethod, NoReplaceMethod::hardLink);
  EXPECT_TRUE(kind.clientMayAnswerFromCache);
  EXPECT_EQ(kind.commentsTogether, 0U);
  EXPECT_EQ(kind.hintReach, 0U);
  EXPECT_FALSE(kind.hintsKeepDescriptors);
  EXPECT_FALSE(
      fileSystemKind(EXT4_SUPER_MAGIC, false).clientMayAnswerFromCache);
  for (const long share : {long{SMB2_SUPER_MAGIC}, long{CIFS_SUPER_MAGIC},
                           long{NFS_SUPER_MAGIC}}) {
    EXPECT_TRUE(fileSystemKind(share, false).clientMayAnswerFromCache) << share;
  }
}

// sshfs's daemon caches names a while: a share for the server's word, on
// its own connection, with no groups.
TEST(FileSystemKind, SshfsIsAShareOfItsOwn) {
  EXPECT_EQ(fileSystemKind(FUSE_SUPER_MAGIC, false, true), sshfsShare);
  EXPECT_EQ(fileSystemKind(FUSE_SUPER_MAGIC, true, true), desktopSmbShare);
  EXPECT_EQ(fileSystemKind(EXT4_SUPER_MAGIC, false, true), localDisk);
  EXPECT_EQ(sshfsShare.renameMethod, NoReplaceMethod::hardLink);
  EXPECT_TRUE(sshfsShare.clientMayAnswerFromCache);
  EXPECT_EQ(sshfsShare.commentsTogether, 0U);
  EXPECT_EQ(sshfsShare.hintReach, 0U);
}

}  // namespace
}  // namespace picstamp
