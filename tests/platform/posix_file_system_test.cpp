#include "platform/posix_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "program_run.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string at(const std::string& name) const {
    return (scratch_.path() / name).string();
  }
  PosixFileSystem system;

 private:
  test::ScratchDirectory scratch_;
};

TEST_F(PosixFileSystemTest, RenameNeverReplaces) {
  writeFile(at("a"), "a");
  writeFile(at("b"), "b");
  fs::create_directory(at("dir"));
  EXPECT_EQ(system.renameNoReplace(at("a").c_str(), at("b").c_str()), EEXIST);
  EXPECT_EQ(system.renameNoReplace(at("a").c_str(), at("dir").c_str()), EEXIST);
  EXPECT_EQ(system.renameNoReplace(at("a").c_str(), at("a").c_str()), EEXIST);
  EXPECT_EQ(readFile(at("a")), "a");
  EXPECT_EQ(readFile(at("b")), "b");
  EXPECT_TRUE(fs::is_empty(at("dir")));

  EXPECT_EQ(system.renameNoReplace(at("a").c_str(), at("c").c_str()), 0);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(readFile(at("c")), "a");
  EXPECT_EQ(system.renameNoReplace(at("a").c_str(), at("d").c_str()), ENOENT);
}

TEST_F(PosixFileSystemTest, StatusAndIdentity) {
  writeFile(at("a"), "12345");
  fs::create_hard_link(at("a"), at("link"));
  fs::create_directory(at("dir"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

  EXPECT_EQ(system.status(at("a").c_str())->kind, FileStatus::Kind::regular);
  EXPECT_EQ(system.status(at("a").c_str())->size, 5);
  EXPECT_EQ(system.status(at("dir").c_str())->kind,
            FileStatus::Kind::directory);
  EXPECT_EQ(system.status(at("fifo").c_str())->kind, FileStatus::Kind::other);
  EXPECT_FALSE(system.status(at("missing").c_str()).has_value());

  EXPECT_EQ(system.identity(at("a").c_str()),
            system.identity(at("link").c_str()));
  EXPECT_NE(system.identity(at("a").c_str()),
            system.identity(at("dir").c_str()));
}

TEST_F(PosixFileSystemTest, ReadsExactlyWhatIsAsked) {
  writeFile(at("a"), "12345");
  char buffer[6] = {};
  auto file = system.openForReading(at("a").c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->readExactly({buffer, 4}));
  EXPECT_EQ(std::string(buffer, 4), "1234");

  auto again = system.openForReading(at("a").c_str());
  EXPECT_FALSE(again->readExactly({buffer, 6}));  // the file has shrunk
}

// Names that have become something else since their status was taken.
TEST_F(PosixFileSystemTest, NeverWaitsOnAFifoAndReadsNoDirectory) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  char buffer[1];
  for (const char* name : {"fifo", "dir"}) {
    auto file = system.openForReading(at(name).c_str());  // returns at once
    ASSERT_NE(file, nullptr) << name;
    EXPECT_FALSE(file->readExactly(buffer)) << name;
  }
  EXPECT_EQ(system.openForReading(at("missing").c_str()), nullptr);
}

TEST_F(PosixFileSystemTest, SetsEachEntryAsAUserAttribute) {
  writeFile(at("a"), "");
  const unsigned char list[] = {22, 0,   0,   0,   0, 0,   0,   0,   0, 3, 4,
                                0,  '.', 'A', 'B', 0, 'v', 'a', 'l', 0, 0, 0};
  EXPECT_EQ(system.setPathInfo(at("a").c_str(), list), 0);
  EXPECT_EQ(test::readAttribute(at("a"), "user..AB"), std::string("val\0", 4));
  EXPECT_EQ(system.setPathInfo(at("missing").c_str(), list), 2);
  EXPECT_EQ(system.setPathInfo(at("a").c_str(), std::span(list).first(10)),
            255);
}

}  // namespace
}  // namespace picstamp
