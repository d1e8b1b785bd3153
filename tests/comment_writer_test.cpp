#include "comment_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_file_system.h"

namespace picstamp {
namespace {

using test::FakeFileSystem;

class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  bool flush() override { return true; }
  std::string text_;
};

// The comment of the file `name`, after a rename that came to `rename`.
CommentWriter::Comment commentOn(FakeFileSystem& fs, const std::string& name,
                                 RenameOutcome rename) {
  return {name, "summary of " + name, *fs.identity(name.c_str()), rename};
}

// Without threads, and wherever the rename did not find the path holding
// the file that was read, a comment is stored at once, in its file's turn:
// its lines follow the file's own, and nothing waits.
TEST(CommentWriter, StoresAtOnceWhatCannotWaitAndWhenNoThreadRuns) {
  const struct {
    const char* what;
    std::size_t threads;
    RenameOutcome rename;
  } cases[] = {
      {"no thread", 0, RenameOutcome::renamed},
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
      ASSERT_TRUE(writer.start(c.threads, 4));
    }
    std::string out = "Renaming a.jpg\n";
    writer.store(commentOn(fs, "a.jpg", c.rename), out);
    EXPECT_EQ(fs.setAttributeCalls, 1);
    EXPECT_EQ(out, "Renaming a.jpg\nDosSetPathInfo: 5\n");
    EXPECT_EQ(output.text_, "");
  }
}

// Whether `entered` stays 0 for `limit`. The limit bounds a wait that a
// correct writer makes impossible to end early.
bool staysZero(const std::atomic<int>& entered,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (entered != 0) return false;
    std::this_thread::yield();
  }
  return entered == 0;
}

// Threads and group size are separate: two threads store groups of three,
// each begun only once it is in hand, never more than two at once, and the
// report keeps the order of the sequential run.
TEST(CommentWriter, BeginsAGroupOnlyOnceItIsInHandWhateverItsThreads) {
  FakeFileSystem fs;
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'g'; ++c) names.push_back(std::string(1, c) + ".jpg");
  for (const std::string& name : names) fs.add(name);
  fs.attributeError = EROFS;
  std::atomic<int> entered = 0;
  std::atomic<int> inFlight = 0;
  std::atomic<int> mostInFlight = 0;
  fs.beforeSetAttribute = [&](const char* /*path*/) {
    ++entered;
    const int now = ++inFlight;
    int most = mostInFlight;
    while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
    }
    // Long enough for a third thread to come in, were there one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inFlight;
  };
  StringOutput output;
  CommentWriter writer(fs, output);
  ASSERT_TRUE(writer.start(2, 3));
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string out = "Renaming " + names[i] + "\n";
    expected += out + "DosSetPathInfo: 19\n";
    writer.store(commentOn(fs, names[i], RenameOutcome::renamed), out);
    EXPECT_EQ(out, "");  // written, or kept behind the comments before it
    if (i == 1) {
      EXPECT_TRUE(staysZero(entered, std::chrono::milliseconds(200)))
          << "a comment was begun before its group was in hand";
    }
  }
  writer.finish();
  EXPECT_EQ(entered, 7);
  EXPECT_LE(mostInFlight, 2);
  EXPECT_EQ(output.text_, expected);
}

}  // namespace
}  // namespace picstamp
