/*
 * Runs programs for tests and arranges the file system conditions that they meet. Both the plain
 * runs and the ptrace-held one go through spawn, which sets up the child between fork and exec,
 * and waitForProgram turns the child's end into one number. The scratch places and page cache
 * probes work together: a disk-backed directory is sought first, and a test skips or fails when
 * its file cannot be dropped from memory. Objects that change something outside themselves, such
 * as a mount, a variable, a directory or a child process, undo it in their destructors.
 */
#include "program_run.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace picstamp::test {

namespace {

// The command line to execute: the file to execute, then the argv words.
// Programs run under PICSTAMP_TEST_WRAPPER when it is set and `wrapped`.
std::vector<std::string> commandLine(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     bool wrapped) {
  std::vector<std::string> words = arguments;
  const char* wrapper =
      wrapped ? std::getenv("PICSTAMP_TEST_WRAPPER") : nullptr;
  if (wrapper == nullptr || *wrapper == '\0') {
    words.insert(words.begin(), program);
    return words;
  }
  // A wrapper takes the program's path in place of its argv[0].
  words.front() = program;
  // With wrapper "/w", program "/p" and arguments {"p", "-x"} this gives {"/w", "/w", "/p", "-x"};
  // without a wrapper it is {"/p", "p", "-x"}. Replacing the front word needs at least one
  // argument.
  words.insert(words.begin(), {wrapper, wrapper});
  return words;
}

// Reads the calling thread's own sets, as the header's pid is 0. Version 3 spreads each set over
// two 32-bit words, hence the array of two.
bool capabilitySets(__user_cap_data_struct (&sets)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, sets) == 0;
}

bool hasEffective(int capability) {
  __user_cap_data_struct sets[2]{};
  // The word is capability / 32 and the bit is the remainder: 39 is bit 7 of sets[1].
  return capabilitySets(sets) &&
         (sets[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// Drops CAP_DAC_OVERRIDE from this process for good: from the bounding set,
// from which an exec as root would restore it, and from the sets it holds.
bool dropFileOverride() {
  // A failed drop from the bounding set matters only to root, whose exec would regain the
  // capability from there.
  if (prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) == 1 &&
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 &&
      geteuid() == 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[2]{};
  // Starts from the current sets, so that capset changes one bit and keeps the rest. The effective
  // set must stay within the permitted one, so the bit leaves both.
  if (!capabilitySets(sets)) return false;
  constexpr unsigned bit = 1U << CAP_DAC_OVERRIDE;  // in the first word
  sets[0].effective &= ~bit;
  sets[0].permitted &= ~bit;
  sets[0].inheritable &= ~bit;
  return syscall(SYS_capset, &header, sets) == 0;
}

// Forks a child that runs the command line in `directory` with the given
// standard output and error; never returns in the child.
pid_t spawn(const std::vector<std::string>& words,
            const std::filesystem::path& directory, int out, int err,
            const RunOptions& options) {
  // The pointers refer to the strings in `words`, which must outlive the exec. The first word is
  // left out because it names the file, not an argument.
  std::vector<char*> argv;
  for (auto it = words.begin() + 1; it != words.end(); ++it) {
    argv.push_back(const_cast<char*>(it->c_str()));
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  // The parent leaves here, as does a failed fork with -1; what follows runs in the child alone.
  if (pid != 0) return pid;
  // dup2 clears close-on-exec on its copy, so 1 and 2 survive the exec while the O_CLOEXEC
  // originals close.
  dup2(options.standardOutput != nullptr
           ? open(options.standardOutput, O_WRONLY | O_CLOEXEC)
           : out,
       1);
  dup2(err, 2);
  const int devNull = open("/dev/null", O_RDONLY);
  dup2(devNull, 0);
  // A failed setup step ends with 126 and a failed exec with 127. _exit skips the exit handlers
  // and stdio buffers copied from the test process.
  if (chdir(directory.c_str()) != 0) _exit(126);
  if (options.addressSpaceLimit) {
    const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (options.withoutFileOverride && !dropFileOverride()) _exit(126);
  // Comes right before the exec, which then stops with SIGTRAP for the parent to see.
  if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    _exit(126);
  }
  // A name without a slash is looked up in PATH; a relative path with one is resolved from
  // `directory`, because the chdir came first.
  execvp(words.front().c_str(), argv.data());
  _exit(127);
}

}  // namespace

bool underWrapper() { return std::getenv("PICSTAMP_TEST_WRAPPER") != nullptr; }

// Covers the cases in which dropFileOverride gets past its bounding set check, so the two
// conditions must change together.
bool canDropFileOverride() {
  // Dropping a capability that one holds is always allowed; only root's
  // exec needs it gone from the bounding set too, which takes CAP_SETPCAP.
  return geteuid() != 0 ||
         prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) != 1 ||
         hasEffective(CAP_SETPCAP);
}

// Does not wait: the caller must pass the id to waitForProgram, or the ended child stays a zombie.
pid_t startProgram(const std::string& program,
                   const std::vector<std::string>& arguments,
                   const std::filesystem::path& directory) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(commandLine(program, arguments, true), directory,
                          devNull, devNull, {});
  close(devNull);
  return pid;
}

int runTool(const std::vector<std::string>& words) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> command = words;
  // The first word serves as both file and argv[0]: {"cp", "a"} becomes {"cp", "cp", "a"}. `words`
  // must not be empty.
  command.insert(command.begin(), words.front());
  const pid_t pid = spawn(command, ".", devNull, devNull, {});
  close(devNull);
  return waitForProgram(pid);
}

// Retries when a signal interrupts the wait. A program ended by SIGKILL, signal 9, gives 128 + 9 =
// 137.
int waitForProgram(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramResult runProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& directory,
                         const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write ends, which
  // would hold back end of file here.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = spawn(commandLine(program, arguments, true), directory,
                          outPipe[1], errPipe[1], options);
  // The parent must give up its own write ends, or the reads below would never meet end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Drains both pipes side by side: a program blocked on a full error pipe would hang if only its
  // output were being read.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished stream drops out while the other
        // goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waits only after both streams have ended, since a program stuck on a full pipe could not exit.
  result.status = waitForProgram(pid);
  return result;
}

MountedFileSystem::MountedFileSystem(const std::filesystem::path& where,
                                     const char* type, const char* source,
                                     const char* options)
    : where_(where) {
  std::filesystem::create_directories(where);
  // A refused mount is recorded, not thrown, and the destructor then unmounts nothing.
  mounted_ = mount(source, where.c_str(), type, 0, options) == 0;
}

MountedFileSystem::~MountedFileSystem() {
  // MNT_DETACH takes the mount out of the tree even while something still uses it, where a plain
  // unmount would fail as busy.
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

bool MountedFileSystem::remountReadOnly() {
  return mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
               nullptr) == 0;
}

namespace {

// A failed statfs counts as not in memory.
bool inMemory(const std::filesystem::path& directory) {
  struct statfs st {};
  return statfs(directory.c_str(), &st) == 0 &&
         (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

}  // namespace

// Keeps the pointer to the name, so that string must outlive the object. Nested objects for one
// variable must end in reverse order to restore its first value.
ScopedVariable::ScopedVariable(const char* name, const char* value)
    : name_(name) {
  if (const char* was = std::getenv(name)) saved_ = was;
  setenv(name, value, 1);
  // The C library keeps the time zone it has parsed; tzset makes it read the new TZ.
  if (std::string_view(name) == "TZ") tzset();
}

ScopedVariable::~ScopedVariable() {
  if (saved_) {
    setenv(name_, saved_->c_str(), 1);
  } else {
    // A variable that was unset becomes unset again, not empty.
    unsetenv(name_);
  }
  if (std::string_view(name_) == "TZ") tzset();
}

bool everyFileSystemTestMustRun() {
  return std::getenv("PICSTAMP_TEST_ALL_FILE_SYSTEMS") != nullptr;
}

// FAIL and GTEST_SKIP return from this function only, so the calling test must itself check
// whether to go on.
void skipUnlessRequired(const std::string& why, Required where) {
  const bool required = where == Required::inGuests
                            ? std::getenv("PICSTAMP_IN_GUEST") != nullptr
                            : everyFileSystemTestMustRun();
  if (required) FAIL() << why;
  GTEST_SKIP() << why;
}

void dropOrSkip(const std::filesystem::path& path) {
  if (dropFromPageCache(path)) return;
  skipUnlessRequired("no scratch place here keeps its files on a disk: " +
                     path.parent_path().string());
}

ScratchDirectory::ScratchDirectory(ScratchPlace place) {
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  // Moves to /var/tmp only when that helps; if both places are in memory, the directory stays in
  // the usual one and dropOrSkip finds out later.
  if (place == ScratchPlace::disk && inMemory(parent) &&
      !inMemory("/var/tmp")) {
    parent = "/var/tmp";
  }
  if (place == ScratchPlace::memory && !inMemory(parent)) {
    parent = "/dev/shm";
    // Leaves path_ empty when no memory-backed place exists; the destructor takes that as nothing
    // to remove.
    if (!inMemory(parent)) return;
  }
  std::string pattern = (parent / "picstamp-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `pattern`.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may have taken away the owner's rights, without which the entries could not be removed.
  // Errors are ignored, as a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as empty too.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void fillFileSystem(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(1 << 16, 'x');
  // Repeats each size until a write comes up short, then halves it, from 65536 down to 1 byte, so
  // that the last gaps fill too.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  fsync(fd);
  close(fd);
}

// An empty attribute gives an empty string; a missing one, or another failure, gives nullopt.
std::optional<std::string> readAttribute(const std::filesystem::path& path,
                                         const char* name) {
  char buffer[65536];
  const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

bool dropFromPageCache(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Dirty pages are not dropped by the advice, so they must be written out first.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  // Asks afresh because the advice binds nobody: a file on tmpfs stays resident, which is how
  // dropOrSkip recognizes one.
  return !inPageCache(path);
}

bool kernelHasCachestat() {
  // Asked of no file: EBADF where the call exists.
  return syscall(451, -1, nullptr, nullptr, 0) != -1 || errno != ENOSYS;
}

bool inPageCache(const std::filesystem::path& path, off_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Mapping reads nothing (though it renews the access time); mincore tells
  // which pages are resident.
  void* map =
      mmap(nullptr, page, PROT_READ, MAP_SHARED, fd,
           offset / static_cast<off_t>(page) * static_cast<off_t>(page));
  close(fd);
  if (map == MAP_FAILED) return false;
  unsigned char resident = 0;
  // Only the lowest bit of mincore's answer is defined. The mapping itself is never touched, as
  // that would load the page.
  const bool cached = mincore(map, page, &resident) == 0 && (resident & 1) != 0;
  munmap(map, page);
  return cached;
}

bool soonInPageCache(const std::filesystem::path& path, off_t offset) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!inPageCache(path, offset)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

// The number of the system call that the task whose /proc directory is
// `task` waits in; -1 when it is not blocked in one (the kernel shows
// "running", as for a task that was just woken) or has ended.
long blockedIn(const std::string& task) {
  std::ifstream file(task + "/syscall");
  long number = -1;
  // The word "running" does not parse as a number, and a vanished task's file does not open; both
  // end as -1.
  return (file >> number) ? number : -1;
}

bool waitsInOpen(pid_t pid) {
  return blockedIn("/proc/" + std::to_string(pid)) == SYS_openat;
}

}  // namespace

BlockedFifoWriter::BlockedFifoWriter(const std::filesystem::path& path)
    : path_(path), pid_(fork()) {
  // Both processes run this body. The child must leave by _exit, or it would go on as a second
  // copy of the test.
  if (pid_ == 0) {
    const int fd = open(path.c_str(), O_WRONLY);  // waits for a reader
    _exit(fd < 0 ? 1 : 0);
  }
  // Not before it waits in its open: a reader that came earlier would
  // release nothing. The deadline only turns a hang into a failure.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waitsInOpen(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

bool BlockedFifoWriter::stillBlocked() const { return waitsInOpen(pid_); }

BlockedFifoWriter::~BlockedFifoWriter() {
  // Release it, as a reader would, if nobody did.
  const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The reading end stays open until the writer has been reaped, so the writer can finish its
  // open.
  waitForProgram(pid_);
  if (fd >= 0) close(fd);
}

namespace {

// The contents of a file that was written through `fd`.
std::string readBack(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  // The program wrote through a copy of this descriptor, which shares its offset, so that now
  // stands at the end. Rewinding is sound only once the program has stopped writing.
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

HeldRun::HeldRun(const std::string& program,
                 const std::vector<std::string>& arguments,
                 const std::filesystem::path& directory)
    : out_(memfd_create("out", MFD_CLOEXEC)),
      err_(memfd_create("err", MFD_CLOEXEC)) {
  // Output goes to memory files, not pipes: nobody reads while the program is held, and a full
  // pipe would block its threads.
  RunOptions options;
  options.traced = true;
  pid_ = spawn(commandLine(program, arguments, false), directory, out_, err_,
               options);
  int status = 0;
  // The first stop is the one at the exec; a child that exits instead leaves held_ false.
  if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return;
  // TRACESYSGOOD makes system call stops report SIGTRAP | 0x80, that is 5 | 128 = 133, apart from
  // a real SIGTRAP. EXITKILL ends the program if the test process dies. Threads are not followed,
  // so the others run on untraced.
  ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  // From one system call stop to the next, until the first rename or link.
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid_, nullptr, signal) != 0 ||
        waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
      return;
    }
    signal = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // delivered as it would have been
      continue;
    }
    __ptrace_syscall_info info{};
    // Entry and exit of a call both stop here; only at entry has the rename or link not happened
    // yet.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
        info.op == PTRACE_SYSCALL_INFO_ENTRY &&
        (info.entry.nr == SYS_renameat2 || info.entry.nr == SYS_link ||
         info.entry.nr == SYS_rename)) {
      held_ = true;
      return;
    }
  }
}

::testing::AssertionResult HeldRun::othersSettle() const {
  if (!held_) return ::testing::AssertionFailure() << "nothing is held";
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  const std::string mainThread = std::to_string(pid_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // A thread that ends meanwhile reads as unsettled until it is gone.
    bool settled = true;
    // The main thread's id equals the process id, so its entry is skipped: it sits in the ptrace
    // stop. With no other threads this succeeds at once.
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      if (task.path().filename() != mainThread &&
          blockedIn(task.path().string()) != SYS_futex) {
        settled = false;
      }
    }
    if (settled) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "its threads never settled";
    }
    std::this_thread::yield();
  }
}

// Must run on the thread that built the object, because ptrace obeys only the tracing thread. A
// later call reads the output again but waits for nothing and leaves the status at its default.
ProgramResult HeldRun::release() {
  ProgramResult result;
  if (!released_) {
    released_ = true;
    if (held_) ptrace(PTRACE_DETACH, pid_, nullptr, 0);
    result.status = waitForProgram(pid_);
  }
  result.out = readBack(out_);
  result.err = readBack(err_);
  return result;
}

HeldRun::~HeldRun() {
  // Without this a held program would stay stopped and unreaped.
  if (!released_) release();
  close(out_);
  close(err_);
}

std::vector<std::string> listDirectory(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator's order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace picstamp::test
