#include "platform/rename_no_replace.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system_kind.h"

namespace picstamp {

void PrintTo(const RenameResult& result, std::ostream* out) {
  constexpr const char* outcomes[] = {"renamed", "alreadyNamed", "occupied",
                                      "failed"};
  *out << outcomes[static_cast<int>(result.outcome)] << " "
       << (result.reason.empty() ? std::string_view(std::strerror(result.error))
                                 : result.reason);
}

namespace {

// A directory of names and contents, with file-system features switched off
// at will. A file is known by its content: a link gives the content a second
// name. The calls are plain function pointers, so they reach it through this
// one instance.
using Entries = std::map<std::string, std::string>;

struct Directory {
  Entries entries{};
  int renameNoReplaceError = 0;  // what RENAME_NOREPLACE answers, if not 0
  int linkError = 0;
  int unlinkError = 0;  // what unlinking the old name answers, if not 0
  std::vector<std::string> calls{};
  std::uint32_t type = EXT4_SUPER_MAGIC;  // the statfs type
  bool desktopSmbShare = false;           // in gvfs's mount, under an SMB share
  // A share whose reply was lost: the call named by its error above was
  // carried out all the same.
  bool carriedOut = false;
  // What every lookup answers once the old name's removal has failed (a
  // share that stays unreachable), if not 0.
  int lookupErrorAfterUnlink = 0;
  bool unlinkFailed = false;
  // Names that reach another's entry, as an 8.3 alias on FAT does.
  std::map<std::string, std::string> aliases{};
  // A client that shows one link for every file, as a share's cached
  // attributes may.
  bool oneLinkShown = false;
  // Names that a share's client still shows from its cache, with the
  // content of the file it last saw there, whatever the server (`entries`)
  // holds now: a lookup answers from here, and so does a link onto one.
  Entries cached{};
  // Whether the client keeps answering from there once asked to check with
  // the server.
  bool cacheKept = false;
  // What the old name's own lookup answers once its removal has failed, if
  // not 0.
  int oldNameLookupErrorAfterUnlink = 0;
  // Another file takes the old name while its removal fails.
  bool otherFileAtOldNameAfterUnlink = false;
};
Directory* directory = nullptr;

int moveEntry(const char* from, const char* to) {
  auto node = directory->entries.extract(from);
  if (node.empty()) return ENOENT;
  node.key() = to;
  directory->entries.insert_or_assign(to, std::move(node.mapped()));
  return 0;
}

int linkEntry(const char* from, const char* to) {
  const auto alias = directory->aliases.find(from);
  const auto it = directory->entries.find(
      alias != directory->aliases.end() ? alias->second : from);
  if (it == directory->entries.end()) return ENOENT;
  if (directory->entries.contains(to) || directory->cached.contains(to)) {
    return EEXIST;
  }
  directory->entries[to] = it->second;
  return 0;
}

// The answer `error` for a call whose effect is `effect`, carried out or not
// as the directory says.
template <typename Effect>
int fail(int error, Effect effect) {
  if (directory->carriedOut) effect();
  return error;
}

constexpr RenameCalls scriptedCalls{
    [](const char* from, const char* to) {
      directory->calls.emplace_back("renameNoReplace");
      if (directory->renameNoReplaceError != 0) {
        return fail(directory->renameNoReplaceError,
                    [&] { moveEntry(from, to); });
      }
      return directory->entries.contains(to) ? EEXIST : moveEntry(from, to);
    },
    [](const char* from, const char* to) {
      directory->calls.emplace_back("link");
      if (directory->linkError != 0) {
        return fail(directory->linkError, [&] { linkEntry(from, to); });
      }
      return linkEntry(from, to);
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("unlink ") + path);
      if (const auto alias = directory->aliases.find(path);
          alias != directory->aliases.end()) {
        path = alias->second.c_str();
      }
      if (directory->unlinkError != 0 && std::string(path) == "a") {
        directory->unlinkFailed = true;
        const int error = fail(directory->unlinkError,
                               [&] { directory->entries.erase(path); });
        if (directory->otherFileAtOldNameAfterUnlink) {
          directory->entries[path] = "another picture";
        }
        return error;
      }
      return directory->entries.erase(path) == 1 ? 0 : ENOENT;
    },
    [](const char* path, FileId& id, std::uint64_t& links) {
      directory->calls.emplace_back(std::string("identify ") + path);
      if (directory->unlinkFailed && directory->lookupErrorAfterUnlink != 0) {
        return directory->lookupErrorAfterUnlink;
      }
      if (directory->unlinkFailed && std::string(path) == "a" &&
          directory->oldNameLookupErrorAfterUnlink != 0) {
        return directory->oldNameLookupErrorAfterUnlink;
      }
      if (const auto cached = directory->cached.find(path);
          cached != directory->cached.end()) {
        id = {0, std::hash<std::string>{}(cached->second)};
        links = 1;
        return 0;
      }
      const auto alias = directory->aliases.find(path);
      const auto it = directory->entries.find(
          alias != directory->aliases.end() ? alias->second : path);
      if (it == directory->entries.end()) return ENOENT;
      id = {0, std::hash<std::string>{}(it->second)};
      links = directory->oneLinkShown
                  ? 1
                  : static_cast<std::uint64_t>(std::count_if(
                        directory->entries.begin(), directory->entries.end(),
                        [&](const auto& entry) {
                          return entry.second == it->second;
                        }));
      return 0;
    },
    [](const char* from, const char* to) {
      directory->calls.emplace_back("rename");
      return moveEntry(from, to);
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("listed ") + path);
      return directory->entries.contains(path) ? 0 : ENOENT;
    },
    // The server's own answer.
    [](const char* path, std::span<const char> bytes) {
      directory->calls.emplace_back(std::string("read ") + path);
      const auto it = directory->entries.find(path);
      return it != directory->entries.end() &&
             std::string_view(it->second) ==
                 std::string_view(bytes.data(), bytes.size());
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("revalidate ") + path);
      if (!directory->cacheKept) directory->cached.erase(path);
    },
};

// How the directory's file system is found out, as the directory says.
constexpr FileSystemKinds::Calls scriptedKindCalls{
    [](const char* path) {
      directory->calls.emplace_back(std::string("statfs ") + path);
      return directory->type;
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("mountinfo ") + path);
      return directory->desktopSmbShare;
    },
};

// A file system that renames by `method`, not a share.
constexpr FileSystemKind renamingBy(NoReplaceMethod method) {
  return {.renameMethod = method};
}

using enum RenameOutcome;

RenameResult result(RenameOutcome outcome, int error = 0) {
  return {outcome, error};
}

// The file at "a" as it was read.
const std::string picture = "picture";
const FileRead readPicture{{0, std::hash<std::string>{}(picture)}, picture};

class RenameWithoutReplacing : public ::testing::Test {
 protected:
  RenameWithoutReplacing() { directory = &dir; }
  ~RenameWithoutReplacing() override { directory = nullptr; }
  static RenameResult rename(
      NoReplaceMethod method = NoReplaceMethod::renameFlag) {
    return renameWithoutReplacing(scriptedCalls, renamingBy(method), "a", "b",
                                  readPicture);
  }
  // On a share, whose client may answer from its cache.
  static RenameResult renameOnShare() {
    return renameWithoutReplacing(scriptedCalls, smbShare, "a", "b",
                                  readPicture);
  }
  Directory dir;
};

TEST_F(RenameWithoutReplacing, NeverReplacesWhateverTheFileSystemLacks) {
  using enum NoReplaceMethod;
  struct Case {
    const char* name;
    NoReplaceMethod method;
    int renameNoReplaceError = 0, linkError = 0;
    std::vector<std::string> calls;
  } const cases[] = {
      {.name = "RENAME_NOREPLACE",
       .method = renameFlag,
       .calls = {"renameNoReplace", "identify b", "identify a"}},
      {.name = "hard link",
       .method = renameFlag,
       .renameNoReplaceError = EINVAL,
       .calls = {"renameNoReplace", "link", "identify b", "identify a"}},
      {.name = "check and rename",
       .method = renameFlag,
       .renameNoReplaceError = EINVAL,
       .linkError = EPERM,
       .calls = {"renameNoReplace", "link", "identify b"}},
      // A share: the client's RENAME_NOREPLACE is not to be trusted.
      {.name = "share",
       .method = hardLink,
       .calls = {"link", "identify b", "identify a"}},
      {.name = "share without hard links",
       .method = hardLink,
       .linkError = EPERM,
       .calls = {"link", "identify b"}},
  };
  for (const Case& c : cases) {
    dir = Directory{.entries = {{"a", "picture"}, {"b", "other"}},
                    .renameNoReplaceError = c.renameNoReplaceError,
                    .linkError = c.linkError};
    EXPECT_EQ(rename(c.method), result(occupied, EEXIST)) << c.name;
    EXPECT_EQ(dir.entries, (std::map<std::string, std::string>{{"a", "picture"},
                                                               {"b", "other"}}))
        << c.name;
    EXPECT_EQ(dir.calls, c.calls) << c.name;

    dir.entries = {{"a", "picture"}};
    EXPECT_EQ(rename(c.method), result(renamed)) << c.name;
    EXPECT_EQ(dir.entries,
              (std::map<std::string, std::string>{{"b", "picture"}}))
        << c.name;
  }
}

// A kernel without renameat2 (before Linux 3.15) answers ENOSYS: the run
// learns it from the first rename and links from then on. A file system
// that refuses the flag (EINVAL) is asked again: another may take it.
TEST_F(RenameWithoutReplacing, AKernelWithoutTheFlagIsAskedOncePerRun) {
  struct Case {
    int renameNoReplaceError;
    std::vector<std::string> secondCalls;
  } const cases[] = {
      {ENOSYS, {"link", "unlink a"}},
      {EINVAL, {"renameNoReplace", "link", "unlink a"}},
  };
  for (const Case& c : cases) {
    MissingCalls missing;
    dir = Directory{.entries = {{"a", "picture"}},
                    .renameNoReplaceError = c.renameNoReplaceError};
    const auto renameOnce = [&] {
      return renameWithoutReplacing(scriptedCalls,
                                    renamingBy(NoReplaceMethod::renameFlag),
                                    "a", "b", readPicture, {}, &missing);
    };
    EXPECT_EQ(renameOnce(), result(renamed));
    EXPECT_EQ(dir.calls,
              (std::vector<std::string>{"renameNoReplace", "link", "unlink a"}))
        << c.renameNoReplaceError;
    dir.entries = {{"a", "picture"}};
    dir.calls.clear();
    EXPECT_EQ(renameOnce(), result(renamed));
    EXPECT_EQ(dir.calls, c.secondCalls) << c.renameNoReplaceError;
    EXPECT_EQ(dir.entries, (Entries{{"b", "picture"}}));
  }
}

// Through a desktop's gvfs mount of an SMB share nothing makes the server
// refuse a taken name, and the client replaces another machine's file.
TEST_F(RenameWithoutReplacing, ADesktopShareMountRenamesNothing) {
  FileSystemKinds kinds;
  dir = Directory{.entries = {{"a", "picture"}},
                  .type = FUSE_SUPER_MAGIC,
                  .desktopSmbShare = true};
  const FileSystemKind kind = kinds.of(scriptedKindCalls, "share/a");
  EXPECT_EQ(kind.renameMethod, NoReplaceMethod::none);
  EXPECT_EQ(renameWithoutReplacing(scriptedCalls, kind, "a", "b", readPicture),
            RenameResult(failed, 0, desktopSmbShare.renameRefusal));
  EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));
  EXPECT_EQ(dir.calls,
            (std::vector<std::string>{"statfs share", "mountinfo share"}));

  // Other FUSE file systems enforce RENAME_NOREPLACE in their daemon; no
  // other file system is looked up in the mount table.
  constexpr std::uint32_t otherTypes[] = {FUSE_SUPER_MAGIC, EXT4_SUPER_MAGIC,
                                          SMB2_SUPER_MAGIC};
  for (const std::uint32_t type : otherTypes) {
    FileSystemKinds fresh;
    dir.type = type;
    // Only FUSE outside gvfs's mount; the others claim to be in it, and
    // must not be asked.
    dir.desktopSmbShare = type != FUSE_SUPER_MAGIC;
    dir.calls.clear();
    EXPECT_NE(fresh.of(scriptedKindCalls, "share/a").renameMethod,
              NoReplaceMethod::none);
    EXPECT_EQ(dir.calls.size(), type == FUSE_SUPER_MAGIC ? 2U : 1U) << type;
  }
}

// The file system is asked once for a folder, whatever the question, and
// again for each other folder; a folder met again is not asked again.
TEST_F(RenameWithoutReplacing, AsksEachDirectoryOnce) {
  FileSystemKinds kinds;
  const auto kind = [&](const char* path) {
    return kinds.of(scriptedKindCalls, path);
  };
  dir.type = SMB2_SUPER_MAGIC;
  EXPECT_EQ(kind("pics/a.jpg"), smbShare);
  EXPECT_EQ(kind("pics/b.jpg"), smbShare);
  dir.type = EXT4_SUPER_MAGIC;
  EXPECT_EQ(kind("c.jpg"), localDisk);
  EXPECT_EQ(kind("/d.jpg"), localDisk);
  EXPECT_EQ(kind("/e.jpg"), localDisk);
  EXPECT_EQ(kind("pics/c.jpg"), smbShare);
  EXPECT_EQ(kind("/f.jpg"), localDisk);
  EXPECT_EQ(dir.calls,
            (std::vector<std::string>{"statfs pics", "statfs .", "statfs /"}));
}

// A removal of the old name that answers an error may still have been
// carried out: a share retries a request whose reply was lost, and the retry
// finds the name gone. The names decide; the picture is never lost.
TEST_F(RenameWithoutReplacing, AFailedRemovalIsJudgedByTheNames) {
  const Entries renamed{{"b", "picture"}};
  const Entries old{{"a", "picture"}};
  const Entries both{{"a", "picture"}, {"b", "picture"}};
  const Entries replaced{{"a", "another picture"}, {"b", "picture"}};
  struct Case {
    int error;
    bool carriedOut = false;
    int lookupError = 0;  // every lookup after the removal, if not 0
    const Entries& left;
  } const cases[] = {
      // Carried out, its reply lost: the rename is complete.
      {.error = EIO, .carriedOut = true, .left = renamed},
      {.error = ENOENT, .carriedOut = true, .left = renamed},
      {.error = EAGAIN, .carriedOut = true, .left = renamed},
      {.error = EHOSTDOWN, .carriedOut = true, .left = renamed},
      // Refused outright: the new name goes again, and the rename failed.
      {.error = EACCES, .left = old},
      // An error of the connection: the lookup may answer from the client's
      // cache, so whatever stands, stays.
      {.error = EIO, .left = both},
      {.error = ENOENT, .left = both},
      {.error = EAGAIN, .left = both},
      {.error = EHOSTDOWN, .left = both},
      // Nothing can be looked up: whatever stands, stays.
      {.error = EIO,
       .carriedOut = true,
       .lookupError = EHOSTDOWN,
       .left = renamed},
      {.error = EACCES, .lookupError = EHOSTDOWN, .left = both},
      {.error = EHOSTDOWN, .lookupError = EHOSTDOWN, .left = both},
  };
  for (const Case& c : cases) {
    dir = Directory{.entries = {{"a", "picture"}},
                    .unlinkError = c.error,
                    .carriedOut = c.carriedOut,
                    .lookupErrorAfterUnlink = c.lookupError};
    const std::string name = std::string(std::strerror(c.error)) +
                             (c.carriedOut ? ", carried out" : "") +
                             (c.lookupError != 0 ? ", lookups fail" : "");
    const bool complete = &c.left == &renamed && c.lookupError == 0;
    EXPECT_EQ(
        rename(NoReplaceMethod::hardLink),
        complete ? result(RenameOutcome::renamed) : result(failed, c.error))
        << name;
    EXPECT_EQ(dir.entries, c.left) << name;
  }

  // What the new name holds may be all there is of the picture: it goes
  // only where the old name is known to hold the picture still.
  struct Unknown {
    const char* name;
    const Entries& left;
    int error;
    int oldNameLookupError = 0;  // what the old name's own lookup answers
    bool otherFileAtOldName = false;
  } const unknowns[] = {
      {.name = "the old name cannot be looked up, EIO",
       .left = both,
       .error = EIO,
       .oldNameLookupError = EHOSTDOWN},
      {.name = "the old name cannot be looked up, EACCES",
       .left = both,
       .error = EACCES,
       .oldNameLookupError = EHOSTDOWN},
      {.name = "refused, and another file took the old name meanwhile",
       .left = replaced,
       .error = EACCES,
       .otherFileAtOldName = true},
  };
  for (const Unknown& c : unknowns) {
    dir = Directory{.entries = {{"a", "picture"}},
                    .unlinkError = c.error,
                    .oldNameLookupErrorAfterUnlink = c.oldNameLookupError,
                    .otherFileAtOldNameAfterUnlink = c.otherFileAtOldName};
    EXPECT_EQ(rename(NoReplaceMethod::hardLink), result(failed, c.error))
        << c.name;
    EXPECT_EQ(dir.entries, c.left) << c.name;
  }
}

// A link or rename whose reply was lost, and a run stopped between the link
// and the removal, leave the file under both names: the old one goes. On a
// share, where it is the bytes the server holds at the new name that show
// it, the same.
TEST_F(RenameWithoutReplacing, AFileUnderBothNamesLosesTheOldOne) {
  using enum NoReplaceMethod;
  const Entries one{{"a", "picture"}};
  const Entries both{{"a", "picture"}, {"b", "picture"}};
  const Entries renamedOnly{{"b", "picture"}};
  struct Case {
    const char* name;
    const Entries& before;
    const Entries& left;
    NoReplaceMethod method;
    int renameNoReplaceError = 0, linkError = 0, unlinkError = 0;
    RenameResult result;
  } const cases[] = {
      {.name = "a link carried out, answered EIO",
       .before = one,
       .left = renamedOnly,
       .method = hardLink,
       .linkError = EIO,
       .result = result(renamed)},
      {.name = "a rename carried out, answered EIO",
       .before = one,
       .left = renamedOnly,
       .method = renameFlag,
       .renameNoReplaceError = EIO,
       .result = result(renamed)},
      {.name = "left by a stopped run, on a share",
       .before = both,
       .left = renamedOnly,
       .method = hardLink,
       .result = result(renamed)},
      {.name = "left by a stopped run, on a disk",
       .before = both,
       .left = renamedOnly,
       .method = renameFlag,
       .result = result(renamed)},
      // The removal answers EACCES without having been carried out.
      {.name = "left by a stopped run, the removal refused",
       .before = both,
       .left = both,
       .method = hardLink,
       .unlinkError = EACCES,
       .result = result(failed, EACCES)},
  };
  for (const Case& c : cases) {
    for (const bool oneLinkShown : {false, true}) {
      for (const bool onShare : {false, true}) {
        if (onShare && c.method != hardLink) continue;
        const std::string name = std::string(c.name) +
                                 (oneLinkShown ? ", one link shown" : "") +
                                 (onShare ? ", the share's way" : "");
        dir = Directory{.entries = c.before,
                        .renameNoReplaceError = c.renameNoReplaceError,
                        .linkError = c.linkError,
                        .unlinkError = c.unlinkError,
                        .carriedOut = c.unlinkError == 0,
                        .oneLinkShown = oneLinkShown};
        EXPECT_EQ(onShare ? renameOnShare() : rename(c.method), c.result)
            << name;
        EXPECT_EQ(dir.entries, c.left) << name;
      }
    }
  }
}

// A rename that answered an error is judged by the file that was read: done
// where the new name holds it (another file may have taken the old name
// since), refused where another file holds the new name.
TEST_F(RenameWithoutReplacing, AnErrorAnswerIsJudgedByTheFileRead) {
  const Entries movedAndReplaced{{"a", "another picture"}, {"b", "picture"}};
  const Entries taken{{"a", "picture"}, {"b", "another picture"}};
  struct Case {
    const char* name;
    const Entries& names;
    RenameResult result;
  } const cases[] = {
      {.name = "carried out, another file at the old name since",
       .names = movedAndReplaced,
       .result = result(renamed)},
      {.name = "not carried out, another file at the new name",
       .names = taken,
       .result = result(occupied, EIO)},
  };
  for (const Case& c : cases) {
    for (const bool onShare : {false, true}) {
      dir = Directory{
          .entries = c.names, .renameNoReplaceError = EIO, .linkError = EIO};
      const RenameResult got =
          onShare ? renameOnShare() : rename(NoReplaceMethod::renameFlag);
      EXPECT_EQ(got, c.result) << c.name << (onShare ? ", on a share" : "");
      EXPECT_EQ(dir.entries, c.names) << c.name;
    }
  }
}

// What a share's client answers from its cache may describe a name from an
// earlier run: another machine's picture now holds it on the server, or
// nothing does. The client's word that the new name is this very file (one
// identity, one link, the old name listed, even its EEXIST) removes nothing
// and renames nothing, whatever the call answered.
TEST_F(RenameWithoutReplacing, ACachedNameIsNeverTakenForTheFile) {
  const Entries one{{"a", "picture"}};
  const Entries taken{{"a", "picture"}, {"b", "another picture"}};
  const Entries renamedOnly{{"b", "picture"}};
  struct Case {
    const char* name;
    const Entries& server;
    int linkError = 0;  // what the link answers, if not the cache's EEXIST
    bool cacheKept = false;
    RenameResult result;
    const Entries& left;
  } const cases[] = {
      // Asked, the client checks the name with the server: the link made
      // again goes to it.
      {.name = "the cache's EEXIST, nothing on the server",
       .server = one,
       .result = result(renamed),
       .left = renamedOnly},
      {.name = "the cache's EEXIST, another picture on the server",
       .server = taken,
       .result = result(occupied, EEXIST),
       .left = taken},
      {.name = "EIO, not carried out",
       .server = one,
       .linkError = EIO,
       .result = result(failed, EIO),
       .left = one},
      // A client that keeps answering from its cache: nothing can tell.
      {.name = "the cache's EEXIST, kept",
       .server = one,
       .cacheKept = true,
       .result = result(occupied, EEXIST),
       .left = one},
      {.name = "the cache's EEXIST, kept, another picture on the server",
       .server = taken,
       .cacheKept = true,
       .result = result(occupied, EEXIST),
       .left = taken},
      {.name = "EIO, not carried out, kept",
       .server = one,
       .linkError = EIO,
       .cacheKept = true,
       .result = result(occupied, EIO),
       .left = one},
  };
  for (const Case& c : cases) {
    for (const bool oneLinkShown : {false, true}) {
      const std::string name =
          std::string(c.name) + (oneLinkShown ? ", one link shown" : "");
      dir = Directory{.entries = c.server,
                      .linkError = c.linkError,
                      .oneLinkShown = oneLinkShown,
                      .cached = {{"b", "picture"}},
                      .cacheKept = c.cacheKept};
      EXPECT_EQ(renameOnShare(), c.result) << name;
      EXPECT_EQ(dir.entries, c.left) << name;
      EXPECT_EQ(std::count(dir.calls.begin(), dir.calls.end(), "link"), 2)
          << name;
    }
  }

  // The old name shown from the cache as the file, after the server refused
  // its removal: another picture holds it there now, so the new name, the
  // picture's only one, stays.
  dir = Directory{.entries = one,
                  .unlinkError = EACCES,
                  .cached = {{"a", "picture"}},
                  .otherFileAtOldNameAfterUnlink = true};
  EXPECT_EQ(renameOnShare(), result(failed, EACCES));
  EXPECT_EQ(dir.entries, (Entries{{"a", "another picture"}, {"b", "picture"}}));
}

// What the caller holds open on the file ends right before each removal of
// the old name, and only once the new name stands (on NFS the close of a
// read's descriptor goes beside the link, and a name removed while its file
// is open turns into ".nfs...").
TEST_F(RenameWithoutReplacing, WhatIsHeldOpenEndsBeforeEachRemoval) {
  using enum NoReplaceMethod;
  const Entries one{{"a", "picture"}};
  const Entries both{{"a", "picture"}, {"b", "picture"}};
  struct Case {
    const char* name;
    const Entries& before;
    int linkError = 0, unlinkError = 0;
  } const cases[] = {
      {.name = "a link", .before = one},
      {.name = "a link carried out, answered EIO",
       .before = one,
       .linkError = EIO},
      {.name = "left by a stopped run", .before = both},
      {.name = "the removal refused", .before = one, .unlinkError = EACCES},
      {.name = "the removal answered EIO", .before = one, .unlinkError = EIO},
  };
  for (const Case& c : cases) {
    dir = Directory{.entries = c.before,
                    .linkError = c.linkError,
                    .unlinkError = c.unlinkError,
                    .carriedOut = c.linkError != 0};
    renameWithoutReplacing(
        scriptedCalls, renamingBy(hardLink), "a", "b", readPicture, [] {
          directory->calls.emplace_back(directory->entries.contains("b")
                                            ? "release"
                                            : "release before the new name");
        });
    const auto& calls = dir.calls;
    const auto released = std::find(calls.begin(), calls.end(), "release");
    ASSERT_NE(released, calls.end()) << c.name;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release"), 1) << c.name;
    ASSERT_NE(std::next(released), calls.end()) << c.name;
    EXPECT_EQ(*std::next(released), "unlink a") << c.name;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unlink a"), 1) << c.name;
  }
}

// A file that already bears the name keeps it, whether the two texts are
// one or one is an alias of the other (an 8.3 name on FAT): its one entry is
// never removed.
TEST_F(RenameWithoutReplacing, ANameIsNeverRemovedForItself) {
  for (const NoReplaceMethod method :
       {NoReplaceMethod::renameFlag, NoReplaceMethod::hardLink}) {
    dir = Directory{.entries = {{"a", "picture"}}};
    for (const bool onShare : {false, true}) {
      FileSystemKind way = renamingBy(method);
      if (onShare) way.client = ShareClient::takesTurns;
      dir = Directory{.entries = {{"a", "picture"}}};
      EXPECT_EQ(
          renameWithoutReplacing(scriptedCalls, way, "a", "a", readPicture),
          result(alreadyNamed));
      EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));

      dir = Directory{.entries = {{"b", "picture"}}, .aliases = {{"a", "b"}}};
      EXPECT_EQ(
          renameWithoutReplacing(scriptedCalls, way, "a", "b", readPicture),
          result(renamed));
      EXPECT_EQ(dir.entries, (Entries{{"b", "picture"}}));
    }
  }
}

TEST_F(RenameWithoutReplacing, OtherRefusalsAreNotWorkedAround) {
  dir =
      Directory{.entries = {{"a", "picture"}}, .renameNoReplaceError = EACCES};
  EXPECT_EQ(rename(), result(failed, EACCES));
  dir = Directory{.entries = {{"a", "picture"}},
                  .renameNoReplaceError = EINVAL,
                  .linkError = EROFS};
  EXPECT_EQ(rename(), result(failed, EROFS));
  EXPECT_EQ(dir.entries,
            (std::map<std::string, std::string>{{"a", "picture"}}));
}

}  // namespace
}  // namespace picstamp
