#include "platform/file_system_kind.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "share_settings.h"

namespace picstamp {
namespace {

// Shares take the hard link: the SMB client's RENAME_NOREPLACE checks only
// its own view, and NFS has none. On SMB, under either of its types, and
// NFS every request waits a round trip. Only FUSE asks which mount it is.
TEST(FileSystemKind, FollowsTheFileSystemType) {
  const struct {
    const char* name;
    std::uint32_t type;
    bool inDesktopSmbShare;
    NoReplaceMethod method;
    bool everyRequestWaitsRoundTrip;
  } cases[] = {
      {"cifs", CIFS_SUPER_MAGIC, false, NoReplaceMethod::hardLink, true},
      {"smb2", SMB2_SUPER_MAGIC, false, NoReplaceMethod::hardLink, true},
      {"nfs", NFS_SUPER_MAGIC, false, NoReplaceMethod::hardLink, true},
      {"ext4", EXT4_SUPER_MAGIC, false, NoReplaceMethod::renameFlag, false},
      {"unknown", 0, false, NoReplaceMethod::hardLink, false},
      {"fuse", FUSE_SUPER_MAGIC, false, NoReplaceMethod::renameFlag, false},
      {"gvfs's smb", FUSE_SUPER_MAGIC, true, NoReplaceMethod::none, false},
      {"ext4, whatever the mount", EXT4_SUPER_MAGIC, true,
       NoReplaceMethod::renameFlag, false},
  };
  for (const auto& c : cases) {
    const FileSystemKind kind = fileSystemKind(c.type, c.inDesktopSmbShare);
    EXPECT_EQ(kind.renameMethod, c.method) << c.name;
    EXPECT_EQ(kind.everyRequestWaitsRoundTrip, c.everyRequestWaitsRoundTrip)
        << c.name;
    EXPECT_EQ(kind.hintsKeepDescriptors, c.type == NFS_SUPER_MAGIC) << c.name;
    // Both shares' clients may ask the server when a file is mapped.
    EXPECT_EQ(kind.mappingMayAskServer, c.everyRequestWaitsRoundTrip) << c.name;
    // Comments are stored in the background only on a share, and a refusal
    // says why.
    EXPECT_EQ(shareSettings(kind).commentThreads > 0,
              kind.everyRequestWaitsRoundTrip)
        << c.name;
    EXPECT_EQ(kind.renameRefusal.empty(),
              kind.renameMethod != NoReplaceMethod::none)
        << c.name;
  }
  EXPECT_FALSE(kindDependsOnMount(EXT4_SUPER_MAGIC));
  EXPECT_TRUE(kindDependsOnMount(FUSE_SUPER_MAGIC));
}

// The file system of every folder, as a case sets it, and what was asked.
struct Folders {
  std::uint32_t type = EXT4_SUPER_MAGIC;  // the statfs type
  bool desktopSmbShare = false;           // in gvfs's mount, under an SMB share
  std::vector<std::string> asked{};
};

// The folders of the query in progress: the calls are plain function
// pointers, so they reach them through this, which only `kindIn` sets.
Folders* inQuery = nullptr;

constexpr FileSystemKinds::Calls scriptedKindCalls{
    [](const char* path) {
      inQuery->asked.emplace_back(std::string("statfs ") + path);
      return inQuery->type;
    },
    [](const char* path) {
      inQuery->asked.emplace_back(std::string("mountinfo ") + path);
      return inQuery->desktopSmbShare;
    },
    [](const char*) { return false; },  // no sshfs here
};

// The kind that `kinds` gives `path`, the system being `folders`.
FileSystemKind kindIn(Folders& folders, FileSystemKinds& kinds,
                      const char* path) {
  inQuery = &folders;
  const FileSystemKind kind = kinds.of(scriptedKindCalls, path);
  inQuery = nullptr;
  return kind;
}

// In a desktop's gvfs mount of an SMB share nothing makes the server refuse
// a taken name: its folders rename nothing, and say why.
TEST(FileSystemKinds, OnlyFuseIsLookedUpInTheMountTable) {
  FileSystemKinds kinds;
  Folders folders{.type = FUSE_SUPER_MAGIC, .desktopSmbShare = true};
  const FileSystemKind kind = kindIn(folders, kinds, "share/a");
  EXPECT_EQ(kind.renameMethod, NoReplaceMethod::none);
  EXPECT_EQ(kind.renameRefusal, desktopSmbShare.renameRefusal);
  EXPECT_EQ(folders.asked,
            (std::vector<std::string>{"statfs share", "mountinfo share"}));

  // Other FUSE file systems enforce RENAME_NOREPLACE in their daemon; no
  // other file system is looked up in the mount table.
  constexpr std::uint32_t otherTypes[] = {FUSE_SUPER_MAGIC, EXT4_SUPER_MAGIC,
                                          SMB2_SUPER_MAGIC};
  for (const std::uint32_t type : otherTypes) {
    FileSystemKinds fresh;
    // Only FUSE outside gvfs's mount; the others claim to be in it, and
    // must not be asked.
    Folders other{.type = type, .desktopSmbShare = type != FUSE_SUPER_MAGIC};
    EXPECT_NE(kindIn(other, fresh, "share/a").renameMethod,
              NoReplaceMethod::none);
    EXPECT_EQ(other.asked.size(), type == FUSE_SUPER_MAGIC ? 2U : 1U) << type;
  }
}

// The file system is asked once for a folder, whatever the question, and
// again for each other folder; a folder met again is not asked again.
TEST(FileSystemKinds, AsksEachDirectoryOnce) {
  FileSystemKinds kinds;
  Folders folders;
  const auto kind = [&](const char* path) {
    return kindIn(folders, kinds, path);
  };
  folders.type = SMB2_SUPER_MAGIC;
  EXPECT_EQ(kind("pics/a.jpg"), smbShare);
  EXPECT_EQ(kind("pics/b.jpg"), smbShare);
  folders.type = EXT4_SUPER_MAGIC;
  EXPECT_EQ(kind("c.jpg"), localDisk);
  EXPECT_EQ(kind("/d.jpg"), localDisk);
  EXPECT_EQ(kind("/e.jpg"), localDisk);
  EXPECT_EQ(kind("pics/c.jpg"), smbShare);
  EXPECT_EQ(kind("/f.jpg"), localDisk);
  EXPECT_EQ(folders.asked,
            (std::vector<std::string>{"statfs pics", "statfs .", "statfs /"}));
}

// A folder asked about while its query runs is not asked again: the caller
// waits for that query's answer, and the answer wakes it.
TEST(FileSystemKinds, AFolderAskedWhileItsQueryRunsWaitsForThatAnswer) {
  // The query held inside the kind calls, which are plain functions.
  struct HeldQuery {
    std::latch inside{1};
    std::latch answer{1};
    std::atomic<int> queries{0};
  };
  static HeldQuery* held = nullptr;
  // Should the answer wake nobody, the waiting thread outlives the test.
  struct Run {
    HeldQuery query;
    FileSystemKinds kinds;
    std::optional<FileSystemKind> first;
    std::optional<FileSystemKind> second;
  };
  auto run = std::make_unique<Run>();
  held = &run->query;
  static constexpr FileSystemKinds::Calls heldCalls{
      [](const char*) -> std::uint32_t {
        ++held->queries;
        held->inside.count_down();
        held->answer.wait();
        return SMB2_SUPER_MAGIC;
      },
      [](const char*) { return false; },
      [](const char*) { return false; },
  };
  test::CallOnThread asking(
      [&run = *run] { run.first = run.kinds.of(heldCalls, "pics/a.jpg"); });
  run->query.inside.wait();
  test::CallOnThread waiting(
      [&run = *run] { run.second = run.kinds.of(heldCalls, "pics/b.jpg"); });
  EXPECT_FALSE(waiting.returnedOrBlocked())
      << "answered before the query ended";
  run->query.answer.count_down();
  asking.join();
  if (!waiting.returnsWithin(std::chrono::seconds(30))) {
    ADD_FAILURE() << "the folder's answer woke nobody";
    static_cast<void>(run.release());
    return;
  }
  EXPECT_EQ(run->first, smbShare);
  EXPECT_EQ(run->second, smbShare);
  EXPECT_EQ(run->query.queries, 1);
  held = nullptr;
}

// A folder whose statfs fails is asked again at its next file, and a waiting
// caller asks for itself; once it answers, it is asked no more.
TEST(FileSystemKinds, AFolderOfUnlearnedKindIsAskedAgain) {
  FileSystemKinds kinds;
  Folders folders{.type = unknownFileSystemType};
  EXPECT_EQ(kindIn(folders, kinds, "share/a"), unknownFileSystem);
  EXPECT_EQ(kindIn(folders, kinds, "share/b"), unknownFileSystem);
  folders.type = SMB2_SUPER_MAGIC;
  EXPECT_EQ(kindIn(folders, kinds, "share/c"), smbShare);
  EXPECT_EQ(kindIn(folders, kinds, "share/d"), smbShare);
  EXPECT_EQ(folders.asked,
            (std::vector<std::string>{"statfs share", "statfs share",
                                      "statfs share"}));
}

// A folder whose file system could not be learned may be a share: it takes
// the hard link and the server's word, and no groups sized for one client.
TEST(FileSystemKind, AnUnlearnedFileSystemIsTreatedAsAShare) {
  const FileSystemKind kind = fileSystemKind(unknownFileSystemType, false);
  EXPECT_EQ(kind, unknownFileSystem);
  EXPECT_EQ(kind.renameMethod, NoReplaceMethod::hardLink);
  EXPECT_TRUE(kind.clientMayAnswerFromCache);
  EXPECT_TRUE(kind.readsPastClientCache);
  EXPECT_EQ(shareSettings(kind), ShareSettings{});
  EXPECT_FALSE(kind.hintsKeepDescriptors);
  EXPECT_FALSE(
      fileSystemKind(EXT4_SUPER_MAGIC, false).clientMayAnswerFromCache);
  for (const std::uint32_t share :
       {std::uint32_t{SMB2_SUPER_MAGIC}, std::uint32_t{CIFS_SUPER_MAGIC},
        std::uint32_t{NFS_SUPER_MAGIC}}) {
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
  EXPECT_EQ(shareSettings(sshfsShare), ShareSettings{});
}

}  // namespace
}  // namespace picstamp
