// Running the built picstamp in a scratch directory, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace picstamp::test {

struct ProgramResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

/// True when programs run under PICSTAMP_TEST_WRAPPER.
bool underWrapper();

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

/// Runs a system tool, `words[0]` looked up in PATH, never under the
/// wrapper, with its output discarded; its exit status, or 128 + the signal.
int runTool(const std::vector<std::string>& words);

/// Where a scratch directory goes.
enum class ScratchPlace {
  temporary,  // TMPDIR, or /tmp
  /// The same where a disk holds it; else /var/tmp (Debian's /tmp may be
  /// tmpfs). For tests of the page cache, which tmpfs has no use for.
  disk,
  /// The same where memory holds it; else /dev/shm. None (an empty path)
  /// where neither is in memory.
  memory,
};

/// A fresh directory, removed with everything in it at the end.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(ScratchPlace place = ScratchPlace::temporary);
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view content);
std::string readFile(const std::filesystem::path& path);

/// A file system mounted at `where` (created if need be) for the object's
/// lifetime. Mounting needs root; check mounted().
class MountedFileSystem {
 public:
  MountedFileSystem(const std::filesystem::path& where, const char* type,
                    const char* source = "none", const char* options = nullptr);
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem();
  [[nodiscard]] bool mounted() const { return mounted_; }
  /// Makes the mount read-only.
  bool remountReadOnly();

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

/// Writes `path` until its file system has no byte left.
void fillFileSystem(const std::filesystem::path& path);

/// The value of extended attribute `name`, or nothing when the file has none.
std::optional<std::string> readAttribute(const std::filesystem::path& path,
                                         const char* name);

/// Sets an environment variable for its lifetime, then puts back what was
/// there (TZ: and tells the C library both times).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable();

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

/// Whether CI demands that every file-system test run rather than skip
/// (PICSTAMP_TEST_ALL_FILE_SYSTEMS).
bool everyFileSystemTestMustRun();

/// Where a test must run rather than skip.
enum class Required {
  everywhere,  // wherever every file-system test must run (CI, the guests)
  inGuests,    // in the guests, which boot kernels chosen for it
};

/// Skips the running test, saying why, on a machine that lacks what it
/// needs (root, a tool, a driver, a disk); fails it where it is required.
/// Every such skip goes through here; skips of a case that does not apply
/// (under a sanitizer, without cachestat, on tmpfs) do not. Callers return
/// at once.
void skipUnlessRequired(const std::string& why,
                        Required where = Required::everywhere);

/// Drops the file's pages from the page cache; where they stay (the scratch
/// place is in memory), skips the test, or fails it where every
/// file-system test must run. Callers return when IsSkipped() or
/// HasFatalFailure().
void dropOrSkip(const std::filesystem::path& path);

/// Drops the file's pages from the page cache. False when they stay, as on
/// file systems that live in memory (tmpfs).
bool dropFromPageCache(const std::filesystem::path& path);

/// Whether this kernel has cachestat(2), which tells what of a file is in
/// the page cache (Linux 6.5 on).
bool kernelHasCachestat();

/// Counts the cache misses that reads report.
class CountingListener final : public CacheMissListener {
 public:
  void onCacheMiss() override { ++misses; }
  int misses = 0;
};

/// Whether the page at `offset` of the file is in the page cache.
bool inPageCache(const std::filesystem::path& path, off_t offset = 0);

/// Whether that page is in the page cache within a few seconds: the device
/// reads a hinted file while the hint returns.
bool soonInPageCache(const std::filesystem::path& path, off_t offset = 0);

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

/// The names in `directory`, sorted.
std::vector<std::string> listDirectory(const std::filesystem::path& directory);

}  // namespace picstamp::test
