#include "platform/rename_no_replace.h"

#include <gtest/gtest.h>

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

#include "platform/network_share.h"

namespace picstamp {

void PrintTo(const RenameResult& result, std::ostream* out) {
  constexpr const char* outcomes[] = {"renamed", "alreadyNamed", "occupied",
                                      "failed"};
  *out << outcomes[static_cast<int>(result.outcome)] << " "
       << (result.error == renameRefusedHere ? "renameRefusedHere"
                                             : std::strerror(result.error));
}

namespace {

// A directory of names and contents, with file-system features switched off
// at will. A file is known by its content: a link gives the content a second
// name. The calls are plain function pointers, so they reach it through this
// one instance.
using Entries = std::map<std::string, std::string>;

struct Directory {
  std::map<std::string, std::string> entries;
  int renameNoReplaceError = 0;  // what RENAME_NOREPLACE answers, if not 0
  int linkError = 0;
  int unlinkError = 0;  // what unlinking the old name answers, if not 0
  std::vector<std::string> calls;
  long type = 0xEF53;            // the statfs type: ext4
  bool desktopSmbShare = false;  // in gvfs's mount, under an SMB share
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
      directory->calls.emplace_back(std::string("statfs ") + path);
      return directory->type;
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("mountinfo ") + path);
      return directory->desktopSmbShare;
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

constexpr long smbType = 0xFE534D42;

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
    return renameWithoutReplacing(scriptedCalls, {method, false}, "a", "b",
                                  readPicture);
  }
  // On a share, whose client may answer from its cache.
  static RenameResult renameOnShare() {
    return renameWithoutReplacing(scriptedCalls,
                                  {NoReplaceMethod::hardLink, true}, "a", "b",
                                  readPicture);
  }
  Directory dir;
};

TEST_F(RenameWithoutReplacing, NeverReplacesWhateverTheFileSystemLacks) {
  using enum NoReplaceMethod;
  struct Case {
    const char* name;
    NoReplaceMethod method;
    int renameNoReplaceError, linkError;
    std::vector<std::string> calls;
  } const cases[] = {
      {"RENAME_NOREPLACE",
       renameFlag,
       0,
       0,
       {"renameNoReplace", "identify b", "identify a"}},
      {"hard link",
       renameFlag,
       EINVAL,
       0,
       {"renameNoReplace", "link", "identify b", "identify a"}},
      {"check and rename",
       renameFlag,
       EINVAL,
       EPERM,
       {"renameNoReplace", "link", "identify b"}},
      // A share: the client's RENAME_NOREPLACE is not to be trusted.
      {"share", hardLink, 0, 0, {"link", "identify b", "identify a"}},
      {"share without hard links", hardLink, 0, EPERM, {"link", "identify b"}},
  };
  for (const Case& c : cases) {
    dir = {{{"a", "picture"}, {"b", "other"}},
           c.renameNoReplaceError,
           c.linkError,
           0,
           {}};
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

// Through a desktop's gvfs mount of an SMB share nothing makes the server
// refuse a taken name, and the client replaces another machine's file.
TEST_F(RenameWithoutReplacing, ADesktopShareMountRenamesNothing) {
  DirectoryCache cache;
  dir.entries = {{"a", "picture"}};
  dir.type = 0x65735546;  // FUSE
  dir.desktopSmbShare = true;
  const NoReplaceMethod method = cache.wayFor(scriptedCalls, "share/a").method;
  EXPECT_EQ(method, NoReplaceMethod::none);
  EXPECT_EQ(rename(method), result(failed, renameRefusedHere));
  EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));
  EXPECT_EQ(dir.calls,
            (std::vector<std::string>{"statfs share", "mountinfo share"}));

  // Other FUSE file systems enforce RENAME_NOREPLACE in their daemon; no
  // other file system is looked up in the mount table.
  for (const long type : {0x65735546L, 0xEF53L, 0xFE534D42L}) {
    DirectoryCache fresh;
    dir.type = type;
    dir.desktopSmbShare = type != 0x65735546L;
    dir.calls.clear();
    EXPECT_NE(fresh.wayFor(scriptedCalls, "share/a").method,
              NoReplaceMethod::none);
    EXPECT_EQ(dir.calls.size(), type == 0x65735546L ? 2U : 1U) << type;
  }
}

// The NFS client sends each request at once; the SMB client, under either
// of its types, holds one while another is unanswered.
TEST(ShareClient, FollowsTheFileSystemType) {
  EXPECT_EQ(shareClientFor(0x6969), ShareClient::sendsAtOnce);     // nfs
  EXPECT_EQ(shareClientFor(0xFF534D42), ShareClient::takesTurns);  // cifs
  EXPECT_EQ(shareClientFor(smbType), ShareClient::takesTurns);
  EXPECT_EQ(shareClientFor(0xEF53), ShareClient::none);  // ext4
  EXPECT_EQ(shareClientFor(0), ShareClient::none);       // unknown
}

TEST(NoReplaceMethod, SharesTakeTheHardLink) {
  EXPECT_EQ(noReplaceMethodFor(0xFF534D42), NoReplaceMethod::hardLink);  // cifs
  EXPECT_EQ(noReplaceMethodFor(smbType), NoReplaceMethod::hardLink);
  EXPECT_EQ(noReplaceMethodFor(0x6969), NoReplaceMethod::hardLink);    // nfs
  EXPECT_EQ(noReplaceMethodFor(0xEF53), NoReplaceMethod::renameFlag);  // ext4
  EXPECT_EQ(noReplaceMethodFor(0), NoReplaceMethod::renameFlag);  // unknown
}

// The file system is asked once for a folder, whether the question is the
// rename's method or whether it is a share, and again for each other folder.
TEST_F(RenameWithoutReplacing, AsksEachDirectoryOnce) {
  DirectoryCache cache;
  dir.type = smbType;
  EXPECT_EQ(cache.shareClient(scriptedCalls, "pics/a.jpg"),
            ShareClient::takesTurns);
  const auto way = [&](const char* path) {
    const RenameWay found = cache.wayFor(scriptedCalls, path);
    return std::pair(found.method, found.answersFromCache);
  };
  EXPECT_EQ(way("pics/a.jpg"), std::pair(NoReplaceMethod::hardLink, true));
  EXPECT_EQ(way("pics/b.jpg"), std::pair(NoReplaceMethod::hardLink, true));
  dir.type = 0xEF53;
  EXPECT_EQ(way("c.jpg"), std::pair(NoReplaceMethod::renameFlag, false));
  EXPECT_EQ(way("/d.jpg"), std::pair(NoReplaceMethod::renameFlag, false));
  EXPECT_EQ(way("/e.jpg"), std::pair(NoReplaceMethod::renameFlag, false));
  EXPECT_EQ(cache.shareClient(scriptedCalls, "/f.jpg"), ShareClient::none);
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
    bool carriedOut;
    int lookupError;  // every lookup after the removal, if not 0
    const Entries& left;
  } const cases[] = {
      // Carried out, its reply lost: the rename is complete.
      {EIO, true, 0, renamed},
      {ENOENT, true, 0, renamed},
      {EAGAIN, true, 0, renamed},
      {EHOSTDOWN, true, 0, renamed},
      // Refused outright: the new name goes again, and the rename failed.
      {EACCES, false, 0, old},
      // An error of the connection: the lookup may answer from the client's
      // cache, so whatever stands, stays.
      {EIO, false, 0, both},
      {ENOENT, false, 0, both},
      {EAGAIN, false, 0, both},
      {EHOSTDOWN, false, 0, both},
      // Nothing can be looked up: whatever stands, stays.
      {EIO, true, EHOSTDOWN, renamed},
      {EACCES, false, EHOSTDOWN, both},
      {EHOSTDOWN, false, EHOSTDOWN, both},
  };
  for (const Case& c : cases) {
    dir = {{{"a", "picture"}}, 0, 0, c.error, {}};
    dir.carriedOut = c.carriedOut;
    dir.lookupErrorAfterUnlink = c.lookupError;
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
    int oldNameLookupError;  // what the old name's own lookup answers
    bool otherFileAtOldName;
  } const unknowns[] = {
      {"the old name cannot be looked up, EIO", both, EIO, EHOSTDOWN, false},
      {"the old name cannot be looked up, EACCES", both, EACCES, EHOSTDOWN,
       false},
      {"refused, and another file took the old name meanwhile", replaced,
       EACCES, 0, true},
  };
  for (const Unknown& c : unknowns) {
    dir = {{{"a", "picture"}}, 0, 0, c.error, {}};
    dir.oldNameLookupErrorAfterUnlink = c.oldNameLookupError;
    dir.otherFileAtOldNameAfterUnlink = c.otherFileAtOldName;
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
    int renameNoReplaceError, linkError, unlinkError;
    RenameResult result;
  } const cases[] = {
      {"a link carried out, answered EIO", one, renamedOnly, hardLink, 0, EIO,
       0, result(renamed)},
      {"a rename carried out, answered EIO", one, renamedOnly, renameFlag, EIO,
       0, 0, result(renamed)},
      {"left by a stopped run, on a share", both, renamedOnly, hardLink, 0, 0,
       0, result(renamed)},
      {"left by a stopped run, on a disk", both, renamedOnly, renameFlag, 0, 0,
       0, result(renamed)},
      // The removal answers EACCES without having been carried out.
      {"left by a stopped run, the removal refused", both, both, hardLink, 0, 0,
       EACCES, result(failed, EACCES)},
  };
  for (const Case& c : cases) {
    for (const bool oneLinkShown : {false, true}) {
      for (const bool onShare : {false, true}) {
        if (onShare && c.method != hardLink) continue;
        const std::string name = std::string(c.name) +
                                 (oneLinkShown ? ", one link shown" : "") +
                                 (onShare ? ", the share's way" : "");
        dir = {
            c.before, c.renameNoReplaceError, c.linkError, c.unlinkError, {}};
        dir.carriedOut = c.unlinkError == 0;
        dir.oneLinkShown = oneLinkShown;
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
      {"carried out, another file at the old name since", movedAndReplaced,
       result(renamed)},
      {"not carried out, another file at the new name", taken,
       result(occupied, EIO)},
  };
  for (const Case& c : cases) {
    for (const bool onShare : {false, true}) {
      dir = {c.names, EIO, EIO, 0, {}};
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
    int linkError;  // what the link answers, if not the cache's EEXIST
    bool cacheKept;
    RenameResult result;
    const Entries& left;
  } const cases[] = {
      // Asked, the client checks the name with the server: the link made
      // again goes to it.
      {"the cache's EEXIST, nothing on the server", one, 0, false,
       result(renamed), renamedOnly},
      {"the cache's EEXIST, another picture on the server", taken, 0, false,
       result(occupied, EEXIST), taken},
      {"EIO, not carried out", one, EIO, false, result(failed, EIO), one},
      // A client that keeps answering from its cache: nothing can tell.
      {"the cache's EEXIST, kept", one, 0, true, result(occupied, EEXIST), one},
      {"the cache's EEXIST, kept, another picture on the server", taken, 0,
       true, result(occupied, EEXIST), taken},
      {"EIO, not carried out, kept", one, EIO, true, result(occupied, EIO),
       one},
  };
  for (const Case& c : cases) {
    for (const bool oneLinkShown : {false, true}) {
      const std::string name =
          std::string(c.name) + (oneLinkShown ? ", one link shown" : "");
      dir = {c.server, 0, c.linkError, 0, {}};
      dir.cached = {{"b", "picture"}};
      dir.cacheKept = c.cacheKept;
      dir.oneLinkShown = oneLinkShown;
      EXPECT_EQ(renameOnShare(), c.result) << name;
      EXPECT_EQ(dir.entries, c.left) << name;
      EXPECT_EQ(std::count(dir.calls.begin(), dir.calls.end(), "link"), 2)
          << name;
    }
  }

  // The old name shown from the cache as the file, after the server refused
  // its removal: another picture holds it there now, so the new name, the
  // picture's only one, stays.
  dir = {one, 0, 0, EACCES, {}};
  dir.otherFileAtOldNameAfterUnlink = true;
  dir.cached = {{"a", "picture"}};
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
    int linkError, unlinkError;
  } const cases[] = {
      {"a link", one, 0, 0},
      {"a link carried out, answered EIO", one, EIO, 0},
      {"left by a stopped run", both, 0, 0},
      {"the removal refused", one, 0, EACCES},
      {"the removal answered EIO", one, 0, EIO},
  };
  for (const Case& c : cases) {
    dir = {c.before, 0, c.linkError, c.unlinkError, {}};
    dir.carriedOut = c.linkError != 0;
    renameWithoutReplacing(
        scriptedCalls, {hardLink, false}, "a", "b", readPicture, [] {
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
    dir = {{{"a", "picture"}}, 0, 0, 0, {}};
    for (const bool onShare : {false, true}) {
      const RenameWay way{method, onShare};
      dir = {{{"a", "picture"}}, 0, 0, 0, {}};
      EXPECT_EQ(
          renameWithoutReplacing(scriptedCalls, way, "a", "a", readPicture),
          result(alreadyNamed));
      EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));

      dir = {{{"b", "picture"}}, 0, 0, 0, {}};
      dir.aliases = {{"a", "b"}};
      EXPECT_EQ(
          renameWithoutReplacing(scriptedCalls, way, "a", "b", readPicture),
          result(renamed));
      EXPECT_EQ(dir.entries, (Entries{{"b", "picture"}}));
    }
  }
}

TEST_F(RenameWithoutReplacing, OtherRefusalsAreNotWorkedAround) {
  dir = {{{"a", "picture"}}, EACCES, 0, 0, {}};
  EXPECT_EQ(rename(), result(failed, EACCES));
  dir = {{{"a", "picture"}}, EINVAL, EROFS, 0, {}};
  EXPECT_EQ(rename(), result(failed, EROFS));
  EXPECT_EQ(dir.entries,
            (std::map<std::string, std::string>{{"a", "picture"}}));
}

}  // namespace
}  // namespace picstamp
