#include "process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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
  words.insert(words.begin(), {wrapper, wrapper});
  return words;
}

bool capabilitySets(__user_cap_data_struct (&sets)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, sets) == 0;
}

bool hasEffective(int capability) {
  __user_cap_data_struct sets[2]{};
  return capabilitySets(sets) &&
         (sets[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// Drops CAP_DAC_OVERRIDE from this process for good: from the bounding set,
// from which an exec as root would restore it, and from the sets it holds.
bool dropFileOverride() {
  if (prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) == 1 &&
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 &&
      geteuid() == 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[2]{};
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
  std::vector<char*> argv;
  for (auto it = words.begin() + 1; it != words.end(); ++it) {
    argv.push_back(const_cast<char*>(it->c_str()));
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(options.standardOutput != nullptr
           ? open(options.standardOutput, O_WRONLY | O_CLOEXEC)
           : out,
       1);
  dup2(err, 2);
  const int devNull = open("/dev/null", O_RDONLY);
  dup2(devNull, 0);
  if (chdir(directory.c_str()) != 0) _exit(126);
  if (options.addressSpaceLimit) {
    const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (options.withoutFileOverride && !dropFileOverride()) _exit(126);
  if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    _exit(126);
  }
  execvp(words.front().c_str(), argv.data());
  _exit(127);
}

}  // namespace

bool underWrapper() { return std::getenv("PICSTAMP_TEST_WRAPPER") != nullptr; }

bool canDropFileOverride() {
  // Dropping a capability that one holds is always allowed; only root's
  // exec needs it gone from the bounding set too, which takes CAP_SETPCAP.
  return geteuid() != 0 ||
         prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) != 1 ||
         hasEffective(CAP_SETPCAP);
}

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
  return waitForProgram(startTool(words));
}

pid_t startTool(const std::vector<std::string>& words) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> command = words;
  command.insert(command.begin(), words.front());
  const pid_t pid = spawn(command, ".", devNull, devNull, {});
  close(devNull);
  return pid;
}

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
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = spawn(commandLine(program, arguments, true), directory,
                          outPipe[1], errPipe[1], options);
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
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
        fds[i].fd = -1;
        --open;
      }
    }
  }
  result.status = waitForProgram(pid);
  return result;
}

PreloadedLibrary::PreloadedLibrary(const std::filesystem::path& library)
    // Without O_CLOEXEC: the programs started meanwhile inherit it.
    : fd_(open(library.c_str(), O_RDONLY)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + library.string());
}

PreloadedLibrary::~PreloadedLibrary() { close(fd_); }

std::string PreloadedLibrary::variable() const {
  return "LD_PRELOAD=/proc/self/fd/" + std::to_string(fd_);
}

long blockedIn(const std::filesystem::path& task) {
  std::ifstream file(task / "syscall");
  long number = -1;
  return (file >> number) ? number : -1;
}

int waitsToRead(const std::filesystem::path& task) {
  // "NUMBER ARG1 ...", the arguments in hex: read's first is the descriptor.
  std::ifstream file(task / "syscall");
  long number = -1;
  long fd = -1;
  if (!(file >> number) || number != SYS_read || !(file >> std::hex >> fd)) {
    return -1;
  }
  return static_cast<int>(fd);
}

bool waitsInFutex(pid_t tid) {
  return blockedIn("/proc/self/task/" + std::to_string(tid)) == SYS_futex;
}

CallOnThread::CallOnThread(std::function<void()> call)
    : runner_([this, call = std::move(call)] {
        thread_ = static_cast<pid_t>(syscall(SYS_gettid));
        call();
        returned_ = true;
      }) {}

bool CallOnThread::returnedOrBlocked() {
  // The deadline only turns a call blocked elsewhere into a failure.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!returned_ && (thread_ == 0 || !waitsInFutex(thread_))) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the call neither returned nor waited on a lock";
      break;
    }
    std::this_thread::yield();
  }
  return returned_;
}

bool CallOnThread::returnsWithin(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!returned_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  if (!returned_) runner_.detach();
  return returned_;
}

void CallOnThread::join() {
  if (runner_.joinable()) runner_.join();
}

namespace {

bool waitsInOpen(pid_t pid) {
  return blockedIn("/proc/" + std::to_string(pid)) == SYS_openat;
}

}  // namespace

BlockedFifoWriter::BlockedFifoWriter(const std::filesystem::path& path)
    : path_(path), pid_(fork()) {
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
  waitForProgram(pid_);
  if (fd >= 0) close(fd);
}

namespace {

// The contents of a file that was written through `fd`.
std::string readBack(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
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
  RunOptions options;
  options.traced = true;
  pid_ = spawn(commandLine(program, arguments, false), directory, out_, err_,
               options);
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return;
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
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      if (task.path().filename() != mainThread &&
          blockedIn(task.path()) != SYS_futex) {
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
  if (!released_) release();
  close(out_);
  close(err_);
}

}  // namespace picstamp::test
