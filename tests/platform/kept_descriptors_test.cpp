#include "platform/kept_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace picstamp {
namespace {

// A pipe whose writing end stands for a kept descriptor: the reading end
// tells at once whether that has been closed.
class Pipe {
 public:
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    reading_ = ends[0];
    writing = ends[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { ::close(reading_); }

  [[nodiscard]] bool writingEndClosed() const {
    char byte;
    return ::read(reading_, &byte, 1) == 0;  // open: EAGAIN
  }

  int writing = -1;  // handed over to the KeptDescriptors under test

 private:
  int reading_ = -1;
};

constexpr FileId fileA{1, 10};
constexpr FileId fileB{1, 11};

TEST(KeptDescriptors, HandsOverOnlyTheSameFileAtTheSameName) {
  KeptDescriptors kept;
  Pipe pipe;
  kept.keep("pics/a.jpg", fileA, pipe.writing);
  EXPECT_EQ(kept.take("pics/a.jpg", fileB), -1);  // the name names another
  EXPECT_EQ(kept.take("pics/b.jpg", fileA), -1);  // a second name of it
  EXPECT_EQ(kept.take("pics/a.jpg", fileA), pipe.writing);
  EXPECT_EQ(kept.take("pics/a.jpg", fileA), -1);  // handed over once
  EXPECT_FALSE(pipe.writingEndClosed());
  ::close(pipe.writing);
}

TEST(KeptDescriptors, LetsTheOldestGoBeyondItsBound) {
  std::vector<Pipe> pipes(KeptDescriptors::atMost + 1);
  KeptDescriptors kept;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    kept.keep(("p" + std::to_string(i)).c_str(), fileA, pipes[i].writing);
  }
  EXPECT_TRUE(pipes.front().writingEndClosed());
  EXPECT_EQ(kept.take("p0", fileA), -1);
  for (std::size_t i = 1; i < pipes.size(); ++i) {
    EXPECT_FALSE(pipes[i].writingEndClosed()) << i;
  }
}

// Before a name is removed nothing of its file stays open here: neither a
// descriptor a hint kept at it (made after the file's turn had opened it by
// name) nor the one whose close went beside the link.
TEST(KeptDescriptors, NothingAtANameStaysOpenOnceItIsReleased) {
  // The close beside then runs only once it is waited for.
  KeptDescriptors kept(std::launch::deferred);
  Pipe late;
  Pipe read;
  Pipe next;
  kept.keep("a.jpg", fileA, late.writing);
  kept.keep("b.jpg", fileB, next.writing);
  kept.closeBeside(read.writing);
  kept.releasePath("a.jpg");
  EXPECT_TRUE(late.writingEndClosed());
  EXPECT_TRUE(read.writingEndClosed());
  EXPECT_FALSE(next.writingEndClosed());
  EXPECT_EQ(kept.take("b.jpg", fileB), next.writing);
  ::close(next.writing);
}

TEST(KeptDescriptors, ClosesWhatItStillHoldsWhenDestroyed) {
  Pipe kept;
  Pipe beside;
  {
    KeptDescriptors descriptors(std::launch::deferred);
    descriptors.keep("a.jpg", fileA, kept.writing);
    descriptors.closeBeside(beside.writing);
  }
  EXPECT_TRUE(kept.writingEndClosed());
  EXPECT_TRUE(beside.writingEndClosed());
}

}  // namespace
}  // namespace picstamp
