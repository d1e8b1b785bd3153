#include "platform/kept_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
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

// Keeps `fd` at `path` as a hint does.
void keep(KeptDescriptors& kept, const char* path, const FileId& file, int fd) {
  KeptDescriptors::PendingHint(kept, path).keep(file, fd);
}

TEST(KeptDescriptors, HandsOverOnlyTheSameFileAtTheSameName) {
  KeptDescriptors kept;
  Pipe pipe;
  keep(kept, "pics/a.jpg", fileA, pipe.writing);
  EXPECT_EQ(kept.take("pics/a.jpg", fileB), -1);  // the name names another
  EXPECT_EQ(kept.take("pics/b.jpg", fileA), -1);  // a second name of it
  EXPECT_EQ(kept.take("pics/a.jpg", fileA), pipe.writing);
  EXPECT_EQ(kept.take("pics/a.jpg", fileA), -1);  // handed over once
  EXPECT_FALSE(pipe.writingEndClosed());
  ::close(pipe.writing);
}

// On SMB a hint keeps its file's bytes, not its descriptor: they go, once,
// to the same file at the same name, and never as a descriptor; a removal
// of the name lets them go, and they count towards the bound.
TEST(KeptDescriptors, HandsOverKeptBytesAsItHandsOverDescriptors) {
  KeptDescriptors kept;
  const std::vector<char> bytes = {'j', 'p', 'g'};
  KeptDescriptors::PendingHint(kept, "pics/a.jpg").keepBytes(fileA, bytes);
  EXPECT_EQ(kept.take("pics/a.jpg", fileA), -1);
  EXPECT_EQ(kept.takeBytes("pics/a.jpg", fileB), std::nullopt);
  EXPECT_EQ(kept.takeBytes("pics/b.jpg", fileA), std::nullopt);
  EXPECT_EQ(kept.takeBytes("pics/a.jpg", fileA), bytes);
  EXPECT_EQ(kept.takeBytes("pics/a.jpg", fileA), std::nullopt);

  KeptDescriptors::PendingHint(kept, "pics/a.jpg").keepBytes(fileA, bytes);
  kept.releasePath("pics/a.jpg");
  EXPECT_EQ(kept.takeBytes("pics/a.jpg", fileA), std::nullopt);

  Pipe pipe;
  keep(kept, "p", fileA, pipe.writing);
  for (std::size_t i = 0; i < KeptDescriptors::atMost; ++i) {
    KeptDescriptors::PendingHint(kept, "q").keepBytes(fileB, bytes);
  }
  EXPECT_TRUE(pipe.writingEndClosed());
}

TEST(KeptDescriptors, LetsTheOldestGoBeyondItsBound) {
  std::vector<Pipe> pipes(KeptDescriptors::atMost + 1);
  KeptDescriptors kept;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    keep(kept, ("p" + std::to_string(i)).c_str(), fileA, pipes[i].writing);
  }
  EXPECT_TRUE(pipes.front().writingEndClosed());
  EXPECT_EQ(kept.take("p0", fileA), -1);
  for (std::size_t i = 1; i < pipes.size(); ++i) {
    EXPECT_FALSE(pipes[i].writingEndClosed()) << i;
  }
}

// Before a name is removed nothing of its file stays open here: neither a
// descriptor a hint kept at it (made after picstamp had opened the file by
// name) nor the one being closed in the background during the link.
TEST(KeptDescriptors, NothingAtANameStaysOpenOnceItIsReleased) {
  // The close in the background then runs only once it is waited for.
  KeptDescriptors kept(std::launch::deferred);
  Pipe late;
  Pipe read;
  Pipe next;
  keep(kept, "a.jpg", fileA, late.writing);
  keep(kept, "b.jpg", fileB, next.writing);
  kept.closeInBackground(read.writing);
  kept.releasePath("a.jpg");
  EXPECT_TRUE(late.writingEndClosed());
  EXPECT_TRUE(read.writingEndClosed());
  EXPECT_FALSE(next.writingEndClosed());
  EXPECT_EQ(kept.take("b.jpg", fileB), next.writing);
  ::close(next.writing);
}

TEST(KeptDescriptors, ClosesWhatItStillHoldsWhenDestroyed) {
  Pipe kept;
  Pipe background;
  {
    KeptDescriptors descriptors(std::launch::deferred);
    keep(descriptors, "a.jpg", fileA, kept.writing);
    descriptors.closeInBackground(background.writing);
  }
  EXPECT_TRUE(kept.writingEndClosed());
  EXPECT_TRUE(background.writingEndClosed());
}

// A hint still pending (its descriptor not kept yet) when picstamp reaches the
// file (picstamp overtook it): picstamp's read waits and reads through it, and
// the removal of the name waits and closes it, instead of removing the name
// while the hint holds the file open. Each call runs on a thread of its own
// and is let go only once it waits; a call that does not wait ends first.
TEST(KeptDescriptors, ACallAtANameWaitsForTheHintPendingThere) {
  struct Case {
    const char* name;
    bool releases;  // releasePath, or take
  } const cases[] = {{"take", false}, {"releasePath", true}};
  for (const Case& c : cases) {
    KeptDescriptors kept(std::launch::deferred);
    Pipe pipe;
    std::optional<KeptDescriptors::PendingHint> hint(std::in_place, kept,
                                                     "a.jpg");
    std::atomic<bool> ended = false;
    int taken = -1;
    std::thread reader([&] {
      if (c.releases) {
        kept.releasePath("a.jpg");
      } else {
        taken = kept.take("a.jpg", fileA);
      }
      ended = true;
    });
    while (kept.waiting() == 0 && !ended) std::this_thread::yield();
    EXPECT_FALSE(ended) << c.name << " did not wait for the hint";
    hint->keep(fileA, pipe.writing);
    hint.reset();
    reader.join();
    if (c.releases) {
      EXPECT_TRUE(pipe.writingEndClosed()) << c.name;
    } else {
      EXPECT_EQ(taken, pipe.writing) << c.name;
      ::close(pipe.writing);
    }
  }
}

// A hint that gives up (its file could not be opened) lets the calls go.
TEST(KeptDescriptors, AHintThatGivesUpLetsTheCallsGo) {
  KeptDescriptors kept;
  std::optional<KeptDescriptors::PendingHint> hint(std::in_place, kept,
                                                   "a.jpg");
  std::atomic<bool> ended = false;
  std::thread reader([&] {
    EXPECT_EQ(kept.take("a.jpg", fileA), -1);
    ended = true;
  });
  while (kept.waiting() == 0 && !ended) std::this_thread::yield();
  hint.reset();
  reader.join();
  EXPECT_EQ(kept.waiting(), 0U);
}

// Arguments may spell one file two ways: a descriptor kept at one spelling
// is closed before the other's removal, and a hint pending at one holds up
// a call at the other, as at its own.
TEST(KeptDescriptors, EverySpellingOfANameIsThatName) {
  KeptDescriptors kept(std::launch::deferred);
  Pipe dotted;
  Pipe roundabout;
  Pipe other;
  keep(kept, "./a.jpg", fileA, dotted.writing);
  keep(kept, "pics/../a.jpg", fileA, roundabout.writing);
  keep(kept, "pics/a.jpg", fileB, other.writing);
  kept.releasePath("a.jpg");
  EXPECT_TRUE(dotted.writingEndClosed());
  EXPECT_TRUE(roundabout.writingEndClosed());
  EXPECT_FALSE(other.writingEndClosed());
  EXPECT_EQ(kept.take("pics//a.jpg", fileB), other.writing);
  ::close(other.writing);

  std::optional<KeptDescriptors::PendingHint> pending(std::in_place, kept,
                                                      "./b.jpg");
  auto release =
      std::async(std::launch::async, [&] { kept.releasePath("b.jpg"); });
  // Either it waits, or it has returned without waiting.
  while (kept.waiting() == 0 && release.wait_for(std::chrono::seconds(0)) !=
                                    std::future_status::ready) {
    std::this_thread::yield();
  }
  EXPECT_EQ(kept.waiting(), 1U);
  pending.reset();
  release.get();
}

}  // namespace
}  // namespace picstamp
