#include "comment_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <latch>
#include <string>
#include <string_view>
#include <vector>

#include "fake_file_system.h"
#include "process.h"

namespace picstamp {
namespace {

using test::FakeFileSystem;

class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  bool flush() override { return true; }
  std::string text_;
};

// The comment of the file `name`, after a rename that came to `rename`, in
// a folder whose comments begin `groupSize` together.
CommentWriter::Comment commentOn(FakeFileSystem& fs, const std::string& name,
                                 RenameOutcome rename,
                                 std::size_t groupSize = 4) {
  return {name, "summary of " + name, *fs.identity(name.c_str()), rename,
          groupSize};
}

// Without threads, in a folder that stores each comment at once, and
// wherever the rename did not find the path holding the file that was read,
// a comment is stored at once, on picstamp's own thread: its lines follow the
// file's own, and nothing waits.
TEST(CommentWriter, StoresAtOnceWhatCannotWaitAndWhenNoThreadRuns) {
  const struct {
    const char* what;
    std::size_t threads;
    RenameOutcome rename;
    std::size_t groupSize = 4;
  } cases[] = {
      {"no thread", 0, RenameOutcome::renamed},
      {"no groups in its folder", 2, RenameOutcome::renamed, 0},
      {"occupied", 2, RenameOutcome::occupied},
      {"failed", 2, RenameOutcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    fs.add("a.jpg");
    fs.attributeError = EACCES;
    StringOutput output;
    CommentWriter writer(fs, output);
    if (c.threads > 0) {
      ASSERT_TRUE(writer.start(c.threads));
    }
    std::string out = "Renaming a.jpg\n";
    writer.store(commentOn(fs, "a.jpg", c.rename, c.groupSize), out);
    EXPECT_EQ(fs.setAttributeCalls, 1);
    EXPECT_EQ(out, "Renaming a.jpg\nDosSetPathInfo: 5\n");
    EXPECT_EQ(output.text_, "");
  }
}

// The threads of this process.
std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Threads and group size are separate: two threads store groups of three,
// each begun only once it is complete, and the report keeps the order of
// the sequential run.
TEST(CommentWriter, BeginsAGroupOnlyOnceItIsCompleteWhateverItsThreads) {
  FakeFileSystem fs;
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'g'; ++c) names.push_back(std::string(1, c) + ".jpg");
  for (const std::string& name : names) fs.add(name);
  fs.attributeError = EROFS;
  StringOutput output;
  CommentWriter writer(fs, output);
  const std::size_t before = threadCount();
  ASSERT_TRUE(writer.start(2));
  EXPECT_EQ(threadCount(), before + 2);
  EXPECT_TRUE(writer.start(1));  // as many run already
  EXPECT_EQ(threadCount(), before + 2);
  std::string expected;
  const std::size_t waitingAfter[] = {1, 2, 0, 1, 2, 0, 1};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string out = "Renaming " + names[i] + "\n";
    expected += out + "DosSetPathInfo: 19\n";
    writer.store(commentOn(fs, names[i], RenameOutcome::renamed, 3), out);
    EXPECT_EQ(out, "");  // written, or kept behind the comments before it
    EXPECT_EQ(writer.waitingForGroup(), waitingAfter[i]) << names[i];
  }
  writer.finish();
  EXPECT_EQ(fs.setAttributeCalls, 7);
  EXPECT_EQ(output.text_, expected);
}

// A run that goes from one share to another stores each folder's comments
// in that folder's groups (here of four, then of two), on as many threads as
// the largest asks for; what waits from the first folder goes on its own.
TEST(CommentWriter, EachFolderBeginsItsCommentsInItsOwnGroups) {
  FakeFileSystem fs;
  const struct {
    const char* name;
    std::size_t groupSize;
    std::size_t waitingAfter;
  } files[] = {
      {"s1.jpg", 4, 1}, {"s2.jpg", 4, 2}, {"s3.jpg", 4, 3},
      {"s4.jpg", 4, 0}, {"s5.jpg", 4, 1}, {"n1.jpg", 2, 1},  // s5 begun alone
      {"n2.jpg", 2, 0}, {"n3.jpg", 2, 1},
  };
  for (const auto& file : files) fs.add(file.name);
  fs.attributeError = EROFS;
  StringOutput output;
  CommentWriter writer(fs, output);
  const std::size_t before = threadCount();
  ASSERT_TRUE(writer.start(2));
  ASSERT_TRUE(writer.start(4));  // the second folder's
  EXPECT_EQ(threadCount(), before + 4);
  std::string expected;
  for (const auto& file : files) {
    std::string out = std::string("Renaming ") + file.name + "\n";
    expected += out + "DosSetPathInfo: 19\n";
    writer.store(
        commentOn(fs, file.name, RenameOutcome::renamed, file.groupSize), out);
    EXPECT_EQ(writer.waitingForGroup(), file.waitingAfter) << file.name;
  }
  writer.finish();
  EXPECT_EQ(output.text_, expected);
}

// A file named again while a thread stores its comment would lose that
// comment: the rename waits until the comment is stored, not only for one
// that still waits for its group.
TEST(CommentWriter, ARenameWaitsForTheCommentBeingStoredOnItsFile) {
  FakeFileSystem fs;
  fs.add("a.jpg");
  std::latch storing(1);
  std::latch stored(1);
  fs.beforeSetAttribute = [&](const char*) {
    storing.count_down();
    stored.wait();
  };
  StringOutput output;
  CommentWriter writer(fs, output);
  ASSERT_TRUE(writer.start(1));
  const CommentWriter::Comment comment =
      commentOn(fs, "a.jpg", RenameOutcome::renamed, 1);
  std::string out;
  writer.store(comment, out);  // a group of one: begun at once
  storing.wait();
  test::CallOnThread rename([&] { writer.waitForCommentOn(comment.file); });
  EXPECT_FALSE(rename.returnedOrBlocked())
      << "the file's rename went ahead while its comment was being stored";
  stored.count_down();
  rename.join();
  writer.finish();
  EXPECT_EQ(fs.entries.at("a.jpg").attributes.size(), 1U);
}

}  // namespace
}  // namespace picstamp
