#include "platform/rename_no_replace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace picstamp {
namespace {

// A directory of names and contents, with file-system features switched off
// at will. The calls are plain function pointers, so they reach it through
// this one instance.
struct Directory {
  std::map<std::string, std::string> entries;
  int renameNoReplaceError = 0;  // what RENAME_NOREPLACE answers, if not 0
  int linkError = 0;
  int unlinkError = 0;  // what unlinking the old name answers, if not 0
  std::vector<std::string> calls;
  long type = 0xEF53;  // the statfs type: ext4
};
Directory* directory = nullptr;

int moveEntry(const char* from, const char* to) {
  auto node = directory->entries.extract(from);
  if (node.empty()) return ENOENT;
  node.key() = to;
  directory->entries.insert_or_assign(to, std::move(node.mapped()));
  return 0;
}

constexpr RenameCalls scriptedCalls{
    [](const char* from, const char* to) {
      directory->calls.emplace_back("renameNoReplace");
      if (directory->renameNoReplaceError != 0) {
        return directory->renameNoReplaceError;
      }
      return directory->entries.contains(to) ? EEXIST : moveEntry(from, to);
    },
    [](const char* from, const char* to) {
      directory->calls.emplace_back("link");
      if (directory->linkError != 0) return directory->linkError;
      if (directory->entries.contains(to)) return EEXIST;
      directory->entries[to] = directory->entries.at(from);
      return 0;
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("unlink ") + path);
      if (directory->unlinkError != 0 && std::string(path) == "a") {
        return directory->unlinkError;
      }
      return directory->entries.erase(path) == 1 ? 0 : ENOENT;
    },
    [](const char* path) {
      directory->calls.emplace_back("exists");
      return directory->entries.contains(path) ? 0 : ENOENT;
    },
    [](const char* from, const char* to) {
      directory->calls.emplace_back("rename");
      return moveEntry(from, to);
    },
    [](const char* path) {
      directory->calls.emplace_back(std::string("statfs ") + path);
      return directory->type;
    },
};

constexpr long smbType = 0xFE534D42;

class RenameWithoutReplacing : public ::testing::Test {
 protected:
  RenameWithoutReplacing() { directory = &dir; }
  ~RenameWithoutReplacing() override { directory = nullptr; }
  static int rename(NoReplaceMethod method = NoReplaceMethod::renameFlag) {
    return renameWithoutReplacing(scriptedCalls, method, "a", "b");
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
      {"RENAME_NOREPLACE", renameFlag, 0, 0, {"renameNoReplace"}},
      {"hard link", renameFlag, EINVAL, 0, {"renameNoReplace", "link"}},
      {"check and rename",
       renameFlag,
       EINVAL,
       EPERM,
       {"renameNoReplace", "link", "exists"}},
      // A share: the client's RENAME_NOREPLACE is not to be trusted.
      {"share", hardLink, 0, 0, {"link"}},
      {"share without hard links", hardLink, 0, EPERM, {"link", "exists"}},
  };
  for (const Case& c : cases) {
    dir = {{{"a", "picture"}, {"b", "other"}},
           c.renameNoReplaceError,
           c.linkError,
           0,
           {}};
    EXPECT_EQ(rename(c.method), EEXIST) << c.name;
    EXPECT_EQ(dir.entries, (std::map<std::string, std::string>{{"a", "picture"},
                                                               {"b", "other"}}))
        << c.name;
    EXPECT_EQ(dir.calls, c.calls) << c.name;

    dir.entries = {{"a", "picture"}};
    EXPECT_EQ(rename(c.method), 0) << c.name;
    EXPECT_EQ(dir.entries,
              (std::map<std::string, std::string>{{"b", "picture"}}))
        << c.name;
  }
}

TEST(NoReplaceMethod, SharesTakeTheHardLink) {
  EXPECT_EQ(noReplaceMethodFor(0xFF534D42), NoReplaceMethod::hardLink);  // cifs
  EXPECT_EQ(noReplaceMethodFor(smbType), NoReplaceMethod::hardLink);
  EXPECT_EQ(noReplaceMethodFor(0x6969), NoReplaceMethod::hardLink);    // nfs
  EXPECT_EQ(noReplaceMethodFor(0xEF53), NoReplaceMethod::renameFlag);  // ext4
  EXPECT_EQ(noReplaceMethodFor(0), NoReplaceMethod::renameFlag);  // unknown
}

// The file system is asked once for a folder, and again for each other
// folder.
TEST_F(RenameWithoutReplacing, AsksEachDirectoryOnce) {
  RenameMethodCache cache;
  dir.type = smbType;
  EXPECT_EQ(cache.methodFor(scriptedCalls, "pics/a.jpg"),
            NoReplaceMethod::hardLink);
  EXPECT_EQ(cache.methodFor(scriptedCalls, "pics/b.jpg"),
            NoReplaceMethod::hardLink);
  dir.type = 0xEF53;
  EXPECT_EQ(cache.methodFor(scriptedCalls, "c.jpg"),
            NoReplaceMethod::renameFlag);
  EXPECT_EQ(cache.methodFor(scriptedCalls, "/d.jpg"),
            NoReplaceMethod::renameFlag);
  EXPECT_EQ(cache.methodFor(scriptedCalls, "/e.jpg"),
            NoReplaceMethod::renameFlag);
  EXPECT_EQ(dir.calls,
            (std::vector<std::string>{"statfs pics", "statfs .", "statfs /"}));
}

TEST_F(RenameWithoutReplacing, AnUnlinkThatFailsTakesTheNewNameBack) {
  dir = {{{"a", "picture"}}, ENOSYS, 0, EACCES, {}};
  EXPECT_EQ(rename(), EACCES);
  EXPECT_EQ(dir.entries,
            (std::map<std::string, std::string>{{"a", "picture"}}));
  EXPECT_EQ(dir.calls, (std::vector<std::string>{"renameNoReplace", "link",
                                                 "unlink a", "unlink b"}));
}

TEST_F(RenameWithoutReplacing, OtherRefusalsAreNotWorkedAround) {
  dir = {{{"a", "picture"}}, EACCES, 0, 0, {}};
  EXPECT_EQ(rename(), EACCES);
  dir = {{{"a", "picture"}}, EINVAL, EROFS, 0, {}};
  EXPECT_EQ(rename(), EROFS);
  EXPECT_EQ(dir.entries,
            (std::map<std::string, std::string>{{"a", "picture"}}));
}

}  // namespace
}  // namespace picstamp
