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
    std::uint32_t type;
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
      {"unknown", 0, false, NoReplaceMethod::renameFlag, ShareClient::none},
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

}  // namespace
}  // namespace picstamp
