#include "program_run.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> command = words;
  command.insert(command.begin(), words.front());
  const pid_t pid = spawn(command, ".", devNull, devNull, {});
  close(devNull);
  return waitForProgram(pid);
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

MountedFileSystem::MountedFileSystem(const std::filesystem::path& where,
                                     const char* type, const char* source,
                                     const char* options)
    : where_(where) {
  std::filesystem::create_directories(where);
  mounted_ = mount(source, where.c_str(), type, 0, options) == 0;
}

MountedFileSystem::~MountedFileSystem() {
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

bool MountedFileSystem::remountReadOnly() {
  return mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
               nullptr) == 0;
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "picstamp-test-XXXXXX")
          .string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void fillFileSystem(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(1 << 16, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  fsync(fd);
  close(fd);
}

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
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return !inPageCache(path);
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

BlockedFifoWriter::BlockedFifoWriter(const std::filesystem::path& path)
    : path_(path), pid_(fork()) {
  if (pid_ == 0) {
    const int fd = open(path.c_str(), O_WRONLY);  // waits for a reader
    _exit(fd < 0 ? 1 : 0);
  }
}

bool BlockedFifoWriter::stillBlocked() {
  if (ended_) return false;
  // A writer released a moment ago needs the moment to leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  ended_ = waitpid(pid_, &status, WNOHANG) == pid_;
  return !ended_;
}

BlockedFifoWriter::~BlockedFifoWriter() {
  if (ended_) return;
  // Release it, as a reader would.
  const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  waitForProgram(pid_);
  if (fd >= 0) close(fd);
}

std::vector<std::string> listDirectory(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace picstamp::test
