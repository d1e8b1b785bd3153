// Starting programs for the tests, the built picstamp or system tools, and
// watching them: their output and status, or where they wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace picstamp::test {

struct ProgramResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

/// True when programs run under PICSTAMP_TEST_WRAPPER.
bool underWrapper();

/// True in a build with AddressSanitizer, whose runtime must come first in
/// every program that a library built with it is preloaded into.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

struct RunOptions {
  std::optional<rlim_t> addressSpaceLimit;
  /// Run without CAP_DAC_OVERRIDE, so that file permissions bind even root.
  /// Check canDropFileOverride() first.
  bool withoutFileOverride = false;
  const char* standardOutput = nullptr;  // a file in place of the pipe
  bool traced = false;  // stopped at its exec for this process to trace
};

/// True when a program can be started without CAP_DAC_OVERRIDE: this
/// process lacks it, or may drop it from the programs it starts.
bool canDropFileOverride();

/// Starts `program` with `arguments` (argv[0] first) in `directory`, its
/// output discarded; returns its process id.
pid_t startProgram(const std::string& program,
                   const std::vector<std::string>& arguments,
                   const std::filesystem::path& directory);

/// Waits for a started program; its exit status, or 128 + the signal.
int waitForProgram(pid_t pid);

/// Runs `program` with `arguments` (argv[0] first) in `directory`. When the
/// environment names PICSTAMP_TEST_WRAPPER, the path of a command such as a
/// script that runs valgrind, the program runs under that command: it gets
/// the program's path and the arguments after argv[0].
ProgramResult runProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& directory,
                         const RunOptions& options = {});

/// A program whose main thread is held (with ptrace) at its first rename or
/// link while its other threads run on, until release(). Not under
/// PICSTAMP_TEST_WRAPPER.
class HeldRun {
 public:
  HeldRun(const std::string& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& directory);
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  ~HeldRun();
  /// Whether the main thread is held (it may have ended before any rename).
  [[nodiscard]] bool held() const { return held_; }
  /// Waits until each other thread waits in a futex or has ended, so that
  /// none of them does anything more until the main thread moves on.
  [[nodiscard]] ::testing::AssertionResult othersSettle() const;
  /// Lets the program run to its end; its output and status.
  ProgramResult release();

 private:
  pid_t pid_;
  int out_;
  int err_;
  bool held_ = false;
  bool released_ = false;
};

/// A library to preload into the programs that a test runs, reached by a
/// path that survives LD_PRELOAD: the loader splits that list at blanks and
/// colons, so a library in a folder whose name holds one (a checkout in
/// "my tools", say) is never loaded. The path names a descriptor that the
/// programs inherit; it stays open for the object's lifetime.
class PreloadedLibrary {
 public:
  explicit PreloadedLibrary(const std::filesystem::path& library);
  PreloadedLibrary(const PreloadedLibrary&) = delete;
  PreloadedLibrary& operator=(const PreloadedLibrary&) = delete;
  ~PreloadedLibrary();
  /// "LD_PRELOAD=/proc/self/fd/N", for env(1).
  [[nodiscard]] std::string variable() const;

 private:
  int fd_;
};

/// Runs a system tool, `words[0]` looked up in PATH, never under the
/// wrapper, with its output discarded; its exit status, or 128 + the signal.
int runTool(const std::vector<std::string>& words);

/// Starts such a tool and returns its process id, for waitForProgram.
pid_t startTool(const std::vector<std::string>& words);

/// The number of the system call that the thread whose /proc directory is
/// `task` (/proc/PID, or /proc/PID/task/TID) waits in; -1 when it is not
/// blocked in one (the kernel shows "running", as for a thread that was just
/// woken) or has ended.
long blockedIn(const std::filesystem::path& task);

/// The descriptor that the thread whose /proc directory is `task` waits to
/// read(2) from; -1 when it waits in no read.
int waitsToRead(const std::filesystem::path& task);

/// Whether thread `tid` of this process waits in futex(2), as a thread held
/// by a lock or a condition variable does.
bool waitsInFutex(pid_t tid);

/// A call made on a thread of its own, which a test can tell blocked from
/// done without waiting a while: blocked on a lock or a condition variable,
/// its thread waits in futex(2).
class CallOnThread {
 public:
  explicit CallOnThread(std::function<void()> call);
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;
  ~CallOnThread() { join(); }
  /// Waits until the call has returned or is blocked; true when it
  /// returned. A call blocked elsewhere than on a lock fails the test.
  bool returnedOrBlocked();
  /// Whether the call returns within `limit`, which only turns a hang into
  /// a failure. One that does not is left to run on: what it uses must
  /// then outlive the test.
  bool returnsWithin(std::chrono::seconds limit);
  void join();

 private:
  std::atomic<pid_t> thread_{0};
  std::atomic<bool> returned_{false};
  std::thread runner_;
};

/// A process that opens the FIFO `path` for writing and so waits, in its
/// open, until someone opens the FIFO for reading. Made once it waits.
class BlockedFifoWriter {
 public:
  explicit BlockedFifoWriter(const std::filesystem::path& path);
  BlockedFifoWriter(const BlockedFifoWriter&) = delete;
  BlockedFifoWriter& operator=(const BlockedFifoWriter&) = delete;
  ~BlockedFifoWriter();
  /// True when the writer waits in its open now: no reader came since.
  [[nodiscard]] bool stillBlocked() const;

 private:
  std::filesystem::path path_;
  pid_t pid_;
};

}  // namespace picstamp::test
