// Checks of the process helpers that other tests trust to tell what
// happened.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "scratch.h"

namespace picstamp {
namespace {

// A writer that a reader released has left its open: it must not read as
// blocked, even while it lingers as a zombie that nobody has waited for.
TEST(BlockedFifoWriter, ReadsAsReleasedOnceAReaderCame) {
  const test::ScratchDirectory scratch;
  const std::string fifo = (scratch.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const test::BlockedFifoWriter writer(fifo);
  EXPECT_TRUE(writer.stillBlocked());

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The writer leaves its open once it runs again; the deadline only turns
  // a writer that keeps reading as blocked into a failure.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (writer.stillBlocked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(writer.stillBlocked());
  close(reader);
}

// A checkout may lie anywhere: the library must be loaded from a folder
// whose name holds what the loader splits LD_PRELOAD at, or a quote, or
// letters beyond ASCII.
TEST(PreloadedLibrary, IsLoadedFromAnyFolder) {
  if (test::underAddressSanitizer) {
    GTEST_SKIP() << "the library is built with AddressSanitizer, whose "
                    "runtime a preloaded program lacks";
  }
  const test::ScratchDirectory scratch;
  const std::filesystem::path folder = scratch.path() / "it's my: tools ä";
  std::filesystem::create_directory(folder);
  const std::filesystem::path library = folder / "lost reply.so";
  std::filesystem::copy_file(PICSTAMP_LOST_REPLY, library);
  const test::PreloadedLibrary preloaded(library);
  // Every mapping of cat itself, with the file that each one maps.
  const auto result = test::runProgram(
      "/usr/bin/env", {"env", preloaded.variable(), "cat", "/proc/self/maps"},
      scratch.path());
  EXPECT_EQ(result.err, "");  // the loader's complaint, had it failed
  EXPECT_NE(result.out.find(library.string() + "\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace picstamp
