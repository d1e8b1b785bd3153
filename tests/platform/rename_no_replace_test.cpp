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

using Entries = std::map<std::string, std::string>;

// What a call answers where a case says so: `error`, the call carried out
// all the same or not (a share whose reply was lost).
struct Answer {
  int error = 0;  // 0: the call answers as the names say
  bool carriedOut = false;
};

// What the names show once the old name's removal has answered an error.
struct AfterFailedRemoval {
  int lookupError = 0;  // what every lookup answers, if not 0 (a share that
                        // stays unreachable)
  int oldNameLookupError = 0;  // what the old name's lookup answers, if not 0
  bool otherFileAtOldName = false;  // another file takes the old name
};

// A directory of names and contents, as a server holds it and a client
// shows it. A file is known by its content: a link gives the content a
// second name. Every call answers as the names say, but where a rule says
// otherwise; each case sets its own.
struct Directory {
  Entries entries{};  // the server's
  Answer renameNoReplace{};
  Answer link{};
  Answer removalOfOldName{};  // its unlink; any other answers as the names say
  Answer rename{};            // the plain rename, which may replace
  AfterFailedRemoval afterFailedRemoval{};
  // Names that reach another's entry, as an 8.3 alias on FAT does.
  std::map<std::string, std::string> aliases{};
  // A client that shows one link for every file, as a share's cached
  // attributes may.
  bool oneLinkShown = false;
  // Names that a share's client still shows from its cache, with the
  // content of the file it last saw there, whatever the server holds now: a
  // lookup answers from here, and so does a link onto one.
  Entries cached{};
  // Whether the client keeps answering from there once asked to check with
  // the server.
  bool cacheKept = false;

  std::vector<std::string> calls{};  // every call made, in order
  bool removalFailed = false;        // the old name's removal answered one
};

// Every rename here is of "a", to "b" unless a case renames it to itself.
constexpr const char* oldName = "a";
constexpr const char* newName = "b";

int moveEntry(Directory& dir, const char* from, const char* to) {
  auto node = dir.entries.extract(from);
  if (node.empty()) return ENOENT;
  node.key() = to;
  dir.entries.insert_or_assign(to, std::move(node.mapped()));
  return 0;
}

int linkEntry(Directory& dir, const char* from, const char* to) {
  const auto alias = dir.aliases.find(from);
  const auto it =
      dir.entries.find(alias != dir.aliases.end() ? alias->second : from);
  if (it == dir.entries.end()) return ENOENT;
  if (dir.entries.contains(to) || dir.cached.contains(to)) return EEXIST;
  dir.entries[to] = it->second;
  return 0;
}

// What a call whose effect is `effect` answers: as `answer` says where it
// says so, else what the effect itself answers.
template <typename Effect>
int answerWith(const Answer& answer, Effect effect) {
  if (answer.error == 0) return effect();
  if (answer.carriedOut) effect();
  return answer.error;
}

// The calls, each answering as `dir` says.
class ScriptedCalls final : public RenameCalls {
 public:
  explicit ScriptedCalls(Directory& dir) : dir_(dir) {}

  int renameNoReplace(const char* from, const char* to) const override {
    dir_.calls.emplace_back("renameNoReplace");
    return answerWith(dir_.renameNoReplace, [&] {
      return dir_.entries.contains(to) ? EEXIST : moveEntry(dir_, from, to);
    });
  }
  int link(const char* from, const char* to) const override {
    dir_.calls.emplace_back("link");
    return answerWith(dir_.link, [&] { return linkEntry(dir_, from, to); });
  }
  int unlink(const char* path) const override {
    dir_.calls.emplace_back(std::string("unlink ") + path);
    const bool old = std::string_view(path) == oldName;
    if (const auto alias = dir_.aliases.find(path);
        alias != dir_.aliases.end()) {
      path = alias->second.c_str();
    }
    const auto remove = [&] {
      return dir_.entries.erase(path) == 1 ? 0 : ENOENT;
    };
    if (!old || dir_.removalOfOldName.error == 0) return remove();
    dir_.removalFailed = true;
    const int error = answerWith(dir_.removalOfOldName, remove);
    if (dir_.afterFailedRemoval.otherFileAtOldName) {
      dir_.entries[oldName] = "another picture";
    }
    return error;
  }
  int identify(const char* path, FileId& id,
               std::uint64_t& links) const override {
    dir_.calls.emplace_back(std::string("identify ") + path);
    const AfterFailedRemoval& after = dir_.afterFailedRemoval;
    if (dir_.removalFailed && after.lookupError != 0) return after.lookupError;
    if (dir_.removalFailed && std::string_view(path) == oldName &&
        after.oldNameLookupError != 0) {
      return after.oldNameLookupError;
    }
    if (const auto cached = dir_.cached.find(path);
        cached != dir_.cached.end()) {
      id = {0, std::hash<std::string>{}(cached->second)};
      links = 1;
      return 0;
    }
    const auto alias = dir_.aliases.find(path);
    const auto it =
        dir_.entries.find(alias != dir_.aliases.end() ? alias->second : path);
    if (it == dir_.entries.end()) return ENOENT;
    id = {0, std::hash<std::string>{}(it->second)};
    links = dir_.oneLinkShown ? 1
                              : static_cast<std::uint64_t>(std::count_if(
                                    dir_.entries.begin(), dir_.entries.end(),
                                    [&](const auto& entry) {
                                      return entry.second == it->second;
                                    }));
    return 0;
  }
  int rename(const char* from, const char* to) const override {
    dir_.calls.emplace_back("rename");
    return answerWith(dir_.rename, [&] { return moveEntry(dir_, from, to); });
  }
  int listed(const char* path) const override {
    dir_.calls.emplace_back(std::string("listed ") + path);
    return dir_.entries.contains(path) ? 0 : ENOENT;
  }
  // The server's own answer.
  bool holdsBytes(const char* path,
                  std::span<const char> bytes) const override {
    dir_.calls.emplace_back(std::string("read ") + path);
    const auto it = dir_.entries.find(path);
    return it != dir_.entries.end() &&
           std::string_view(it->second) ==
               std::string_view(bytes.data(), bytes.size());
  }
  void revalidate(const char* path) const override {
    dir_.calls.emplace_back(std::string("revalidate ") + path);
    if (!dir_.cacheKept) dir_.cached.erase(path);
  }

 private:
  Directory& dir_;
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

// Renames "a" to "b" in `dir`, on a file system of `kind`.
RenameResult renameIn(Directory& dir, const FileSystemKind& kind,
                      const char* to = newName,
                      const std::function<void()>& beforeRemoval = {},
                      MissingCalls* missing = nullptr) {
  const ScriptedCalls calls(dir);
  return renameWithoutReplacing(calls, kind, oldName, to, readPicture,
                                beforeRemoval, missing);
}

class RenameWithoutReplacing : public ::testing::Test {
 protected:
  RenameResult rename(NoReplaceMethod method = NoReplaceMethod::renameFlag) {
    return renameIn(dir, renamingBy(method));
  }
  // On a share, whose client may answer from its cache.
  RenameResult renameOnShare() { return renameIn(dir, smbShare); }
  Directory dir;
};

// Answers `error`, not carried out.
constexpr Answer refused(int error) { return {.error = error}; }
// Answers `error`, carried out all the same.
constexpr Answer lostReply(int error) {
  return {.error = error, .carriedOut = true};
}

TEST_F(RenameWithoutReplacing, NeverReplacesWhateverTheFileSystemLacks) {
  using enum NoReplaceMethod;
  struct Case {
    const char* name;
    FileSystemKind kind;
    int renameNoReplaceError = 0, linkError = 0;
    std::vector<std::string> calls;
  } const cases[] = {
      {.name = "RENAME_NOREPLACE",
       .kind = renamingBy(renameFlag),
       .calls = {"renameNoReplace", "identify b", "identify a"}},
      {.name = "hard link",
       .kind = renamingBy(renameFlag),
       .renameNoReplaceError = EINVAL,
       .calls = {"renameNoReplace", "link", "identify b", "identify a"}},
      {.name = "check and rename",
       .kind = renamingBy(renameFlag),
       .renameNoReplaceError = EINVAL,
       .linkError = EPERM,
       .calls = {"renameNoReplace", "link", "identify b"}},
      // A share's way (its client's RENAME_NOREPLACE is not to be trusted),
      // on a file system whose answers are its own.
      {.name = "hard link at once",
       .kind = renamingBy(hardLink),
       .calls = {"link", "identify b", "identify a"}},
      {.name = "hard link at once, without hard links",
       .kind = renamingBy(hardLink),
       .linkError = EPERM,
       .calls = {"link", "identify b"}},
  };
  for (const Case& c : cases) {
    dir = Directory{.entries = {{"a", "picture"}, {"b", "other"}},
                    .renameNoReplace = refused(c.renameNoReplaceError),
                    .link = refused(c.linkError)};
    EXPECT_EQ(renameIn(dir, c.kind), result(occupied, EEXIST)) << c.name;
    EXPECT_EQ(dir.entries, (std::map<std::string, std::string>{{"a", "picture"},
                                                               {"b", "other"}}))
        << c.name;
    EXPECT_EQ(dir.calls, c.calls) << c.name;

    dir.entries = {{"a", "picture"}};
    EXPECT_EQ(renameIn(dir, c.kind), result(renamed)) << c.name;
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
                    .renameNoReplace = refused(c.renameNoReplaceError)};
    const auto renameOnce = [&] {
      return renameIn(dir, renamingBy(NoReplaceMethod::renameFlag), newName, {},
                      &missing);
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
// refuse a taken name, and the client replaces another machine's file: no
// call is made (file_system_kind_test.cpp: how the mount is told).
TEST_F(RenameWithoutReplacing, ADesktopShareMountRenamesNothing) {
  dir = Directory{.entries = {{"a", "picture"}}};
  EXPECT_EQ(renameIn(dir, desktopSmbShare),
            RenameResult(failed, 0, desktopSmbShare.renameRefusal));
  EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));
  EXPECT_EQ(dir.calls, std::vector<std::string>{});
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
    dir = Directory{
        .entries = {{"a", "picture"}},
        .removalOfOldName = {.error = c.error, .carriedOut = c.carriedOut},
        .afterFailedRemoval = {.lookupError = c.lookupError}};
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
    dir = Directory{
        .entries = {{"a", "picture"}},
        .removalOfOldName = refused(c.error),
        .afterFailedRemoval = {.oldNameLookupError = c.oldNameLookupError,
                               .otherFileAtOldName = c.otherFileAtOldName}};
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
    Answer renameNoReplace{}, link{}, removalOfOldName{};
    RenameResult result;
  } const cases[] = {
      {.name = "a link carried out, answered EIO",
       .before = one,
       .left = renamedOnly,
       .method = hardLink,
       .link = lostReply(EIO),
       .result = result(renamed)},
      {.name = "a rename carried out, answered EIO",
       .before = one,
       .left = renamedOnly,
       .method = renameFlag,
       .renameNoReplace = lostReply(EIO),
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
       .removalOfOldName = refused(EACCES),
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
                        .renameNoReplace = c.renameNoReplace,
                        .link = c.link,
                        .removalOfOldName = c.removalOfOldName,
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
      dir = Directory{.entries = c.names,
                      .renameNoReplace = refused(EIO),
                      .link = refused(EIO)};
      const RenameResult got =
          onShare ? renameOnShare() : rename(NoReplaceMethod::renameFlag);
      EXPECT_EQ(got, c.result) << c.name << (onShare ? ", on a share" : "");
      EXPECT_EQ(dir.entries, c.names) << c.name;
    }
  }
}

// Without hard links (FAT, and shares of such disks) the check and the
// plain rename are judged as any other call: a rename whose reply was lost
// renamed the file, one not carried out failed, and a file that already
// bears the new name through an alias keeps it.
TEST_F(RenameWithoutReplacing, WithoutHardLinksTheNamesJudgeAsAnywhere) {
  struct Case {
    const char* name;
    Entries before;
    Answer rename{};
    std::map<std::string, std::string> aliases{};
    RenameResult result;
    Entries left;
  } const cases[] = {
      {.name = "a rename carried out, answered EIO",
       .before = {{"a", "picture"}},
       .rename = lostReply(EIO),
       .result = result(renamed),
       .left = {{"b", "picture"}}},
      {.name = "a rename not carried out, answered EIO",
       .before = {{"a", "picture"}},
       .rename = refused(EIO),
       .result = result(failed, EIO),
       .left = {{"a", "picture"}}},
      {.name = "the new name borne already, through an alias",
       .before = {{"b", "picture"}},
       .aliases = {{"a", "b"}},
       .result = result(renamed),
       .left = {{"b", "picture"}}},
  };
  const FileSystemKind kinds[] = {renamingBy(NoReplaceMethod::renameFlag),
                                  renamingBy(NoReplaceMethod::hardLink),
                                  smbShare};
  for (const Case& c : cases) {
    for (const FileSystemKind& kind : kinds) {
      const std::string name =
          std::string(c.name) +
          (kind.everyRequestWaitsRoundTrip ? ", on a share" : "");
      dir = Directory{.entries = c.before,
                      .renameNoReplace = refused(EINVAL),
                      .link = refused(EPERM),
                      .rename = c.rename,
                      .aliases = c.aliases};
      EXPECT_EQ(renameIn(dir, kind), c.result) << name;
      EXPECT_EQ(dir.entries, c.left) << name;
      EXPECT_EQ(std::count(dir.calls.begin(), dir.calls.end(), "rename"),
                c.aliases.empty() ? 1 : 0)
          << name;
    }
  }
}

// What a share's client answers from its cache may describe a name from an
// earlier run: another machine's picture now holds it on the server, or
// nothing does. The client's word that the new name is this very file (one
// identity, one link, the old name listed, even its EEXIST) removes nothing
// and renames nothing, whatever the call answered; nor does its word that
// another file holds it keep the picture from its name.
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
  // The client shows at the new name the very file that was read (an
  // earlier file whose inode number the server gave this one), or the
  // earlier file itself.
  for (const Case& c : cases) {
    for (const char* shown : {"picture", "an earlier picture"}) {
      for (const bool oneLinkShown : {false, true}) {
        const std::string name = std::string(c.name) + ", the cache shows " +
                                 shown +
                                 (oneLinkShown ? ", one link shown" : "");
        dir = Directory{.entries = c.server,
                        .link = refused(c.linkError),
                        .oneLinkShown = oneLinkShown,
                        .cached = {{"b", shown}},
                        .cacheKept = c.cacheKept};
        EXPECT_EQ(renameOnShare(), c.result) << name;
        EXPECT_EQ(dir.entries, c.left) << name;
        EXPECT_EQ(std::count(dir.calls.begin(), dir.calls.end(), "link"), 2)
            << name;
      }
    }
  }

  // The old name shown from the cache as the file, after the server refused
  // its removal: another picture holds it there now, so the new name, the
  // picture's only one, stays.
  dir = Directory{.entries = one,
                  .removalOfOldName = refused(EACCES),
                  .afterFailedRemoval = {.otherFileAtOldName = true},
                  .cached = {{"a", "picture"}}};
  EXPECT_EQ(renameOnShare(), result(failed, EACCES));
  EXPECT_EQ(dir.entries, (Entries{{"a", "another picture"}, {"b", "picture"}}));
}

// What the caller holds open on the file ends right before each removal of
// the old name, and only once the new name stands (on NFS the close of a
// read's descriptor goes on during the link, and a name removed while its file
// is open turns into ".nfs...").
TEST_F(RenameWithoutReplacing, WhatIsHeldOpenEndsBeforeEachRemoval) {
  using enum NoReplaceMethod;
  const Entries one{{"a", "picture"}};
  const Entries both{{"a", "picture"}, {"b", "picture"}};
  struct Case {
    const char* name;
    const Entries& before;
    Answer link{}, removalOfOldName{};
  } const cases[] = {
      {.name = "a link", .before = one},
      {.name = "a link carried out, answered EIO",
       .before = one,
       .link = lostReply(EIO)},
      {.name = "left by a stopped run", .before = both},
      {.name = "the removal refused",
       .before = one,
       .removalOfOldName = refused(EACCES)},
      {.name = "the removal answered EIO",
       .before = one,
       .removalOfOldName = refused(EIO)},
  };
  for (const Case& c : cases) {
    dir = Directory{.entries = c.before,
                    .link = c.link,
                    .removalOfOldName = c.removalOfOldName};
    renameIn(dir, renamingBy(hardLink), newName, [this] {
      dir.calls.emplace_back(dir.entries.contains("b")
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
    for (const bool onShare : {false, true}) {
      FileSystemKind way = renamingBy(method);
      way.everyRequestWaitsRoundTrip = onShare;
      way.clientMayAnswerFromCache = onShare;
      dir = Directory{.entries = {{"a", "picture"}}};
      EXPECT_EQ(renameIn(dir, way, oldName), result(alreadyNamed));
      EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));

      dir = Directory{.entries = {{"b", "picture"}}, .aliases = {{"a", "b"}}};
      EXPECT_EQ(renameIn(dir, way), result(renamed));
      EXPECT_EQ(dir.entries, (Entries{{"b", "picture"}}));
    }
  }
}

TEST_F(RenameWithoutReplacing, OtherRefusalsAreNotWorkedAround) {
  dir = Directory{.entries = {{"a", "picture"}},
                  .renameNoReplace = refused(EACCES)};
  EXPECT_EQ(rename(), result(failed, EACCES));
  dir = Directory{.entries = {{"a", "picture"}},
                  .renameNoReplace = refused(EINVAL),
                  .link = refused(EROFS)};
  EXPECT_EQ(rename(), result(failed, EROFS));
  EXPECT_EQ(dir.entries,
            (std::map<std::string, std::string>{{"a", "picture"}}));
}

// A folder whose statfs fails (a share that drops while a run starts) is
// never taken for a local disk: no RENAME_NOREPLACE, which an SMB client
// checks only against its own view, and no decision on the client's word.
TEST_F(RenameWithoutReplacing, AFolderOfUnlearnedKindRenamesOnTheServersWord) {
  // The client shows the file at the new name from its cache, and the
  // server holds nothing there: nothing can tell, so both names stay.
  dir = Directory{.entries = {{"a", "picture"}},
                  .cached = {{"b", "picture"}},
                  .cacheKept = true};
  EXPECT_EQ(renameIn(dir, unknownFileSystem), result(occupied, EEXIST));
  EXPECT_EQ(dir.entries, (Entries{{"a", "picture"}}));
  EXPECT_EQ(std::count(dir.calls.begin(), dir.calls.end(), "renameNoReplace"),
            0);
}

// A share's server refuses a link its disk lacks with ACCESS_DENIED (Samba
// on FAT or exFAT), which the client gives as EACCES: the new name is checked
// on the server's word, and the plain rename follows. Where that is refused
// too, the refusal was real, and is the rename's.
TEST_F(RenameWithoutReplacing, AShareOfADiskWithoutHardLinksRenames) {
  const Entries one{{"a", "picture"}};
  const Entries taken{{"a", "picture"}, {"b", "another picture"}};
  struct Case {
    const char* name;
    const Entries& server;
    Entries cached = {};
    Answer rename = {};
    RenameResult result;
    Entries left;
  } const cases[] = {
      {.name = "free",
       .server = one,
       .result = result(renamed),
       .left = {{"b", "picture"}}},
      {.name = "taken",
       .server = taken,
       .result = result(occupied, EEXIST),
       .left = taken},
      // The client still shows a name from an earlier run that the server
      // no longer holds: the server's word frees it.
      {.name = "a stale name in the client's cache",
       .server = one,
       .cached = {{"b", "another picture"}},
       .result = result(renamed),
       .left = {{"b", "picture"}}},
      {.name = "the rename refused too",
       .server = one,
       .rename = refused(EACCES),
       .result = result(failed, EACCES),
       .left = one},
  };
  for (const Case& c : cases) {
    dir = Directory{.entries = c.server,
                    .link = refused(EACCES),
                    .rename = c.rename,
                    .cached = c.cached};
    EXPECT_EQ(renameOnShare(), c.result) << c.name;
    EXPECT_EQ(dir.entries, c.left) << c.name;
    // The check came from the server.
    const auto revalidated =
        std::find(dir.calls.begin(), dir.calls.end(), "revalidate b");
    ASSERT_NE(revalidated, dir.calls.end()) << c.name;
    ASSERT_NE(std::next(revalidated), dir.calls.end()) << c.name;
    EXPECT_EQ(*std::next(revalidated), "identify b") << c.name;
  }

  // On a local disk EACCES is the kernel's refusal: nothing is renamed.
  dir = Directory{.entries = one,
                  .renameNoReplace = refused(EINVAL),
                  .link = refused(EACCES)};
  EXPECT_EQ(rename(), result(failed, EACCES));
  EXPECT_EQ(dir.entries, one);
  EXPECT_EQ(std::count(dir.calls.begin(), dir.calls.end(), "rename"), 0);
}

}  // namespace
}  // namespace picstamp
