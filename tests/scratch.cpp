#include "scratch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "process.h"

namespace picstamp::test {

namespace {

bool inMemory(const std::filesystem::path& directory) {
  struct statfs st {};
  return statfs(directory.c_str(), &st) == 0 &&
         (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

constexpr std::string_view scratchPrefix = "picstamp-test-";

// The whole of a small file under /proc; empty when it cannot be read (its
// process may end at any moment, and streams throw on that read error).
std::string readProcFile(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  char buffer[4096];
  for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return content;
}

// The start time of process `pid` (field 22 of its stat, in clock ticks
// since boot); empty when there is no such process. With the pid it names
// one process, even once the pid is used again.
std::string startTimeOf(const std::string& pid) {
  const std::string stat = readProcFile("/proc/" + pid + "/stat");
  const auto end = stat.rfind(')');  // the command may hold blanks
  if (end == std::string::npos) return {};
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// "PID-STARTTIME" of this process.
std::string ownTag() {
  const std::string pid = std::to_string(getpid());
  return pid + "-" + startTimeOf(pid);
}

// Whether the scratch directory named `name` belongs to a process that is
// gone. Names without a tag are left alone.
bool ownerGone(const std::string& name) {
  if (!name.starts_with(scratchPrefix)) return false;
  std::istringstream tag(name.substr(scratchPrefix.size()));
  std::string pid;
  std::string start;
  if (!std::getline(tag, pid, '-') || !std::getline(tag, start, '-') ||
      pid.empty() || start.empty() ||
      pid.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return startTimeOf(pid) != start;
}

bool within(const std::string& path, const std::string& directory) {
  return path == directory || path.starts_with(directory + "/");
}

// The processes that work in `directory` or name a file in it among their
// arguments, as a FUSE daemon names its image and mount point.
std::vector<pid_t> processesIn(const std::string& directory) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    bool uses = within(
        std::filesystem::read_symlink(entry.path() / "cwd", ignored).string(),
        directory);
    std::istringstream arguments(readProcFile(entry.path() / "cmdline"));
    for (std::string word; !uses && std::getline(arguments, word, '\0');) {
      uses = within(word, directory);
    }
    if (uses) found.push_back(std::stoi(pid));
  }
  return found;
}

// The mount points in `directory`, deepest first.
std::vector<std::string> mountsIn(const std::string& directory) {
  std::vector<std::string> found;
  std::istringstream mountinfo(readProcFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string point;
    for (int i = 0; i < 5; ++i) fields >> point;
    // Blanks and the like are written as octal escapes (\040).
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped.push_back(
            static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        unescaped.push_back(point[i]);
      }
    }
    if (within(unescaped, directory)) found.push_back(unescaped);
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

// The first `count` lines of `path`.
std::vector<std::string> firstLines(const std::filesystem::path& path,
                                    std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; lines.size() < count && std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Stops the shares that the test tools serve from `directory`.
void stopSharesIn(const std::string& directory,
                  const std::filesystem::path& tools) {
  // tests/share notes the share's type, then the folder it serves.
  const auto served = firstLines("/run/picstamp-share/served", 2);
  if (served.size() == 2 && within(served[1], directory)) {
    runTool({(tools / "share").string(), "stop", served[1]});
  }
  const auto desktop = firstLines("/run/picstamp-desktop-share/dir", 1);
  if (desktop.size() == 1 && within(desktop[0], directory)) {
    runTool({(tools / "desktop_share").string(), "stop", desktop[0]});
  }
}

// Ends the processes in `directory` and waits until they are gone.
void endProcessesIn(const std::string& directory) {
  const std::vector<pid_t> processes = processesIn(directory);
  // SIGKILL also ends a daemon stopped to hold its folder's reads, whose
  // mount no unmount could take away while it stays stopped.
  for (const pid_t pid : processes) kill(pid, SIGKILL);
  // Killed, they are gone as soon as the kernel has reaped them; the
  // deadline only turns one that stays into a report rather than a hang.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const pid_t pid : processes) {
    while (!startTimeOf(std::to_string(pid)).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
}

}  // namespace

std::vector<std::filesystem::path> removeLeftovers(
    const std::filesystem::path& toolsDirectory) {
  const std::filesystem::path places[] = {
      std::filesystem::temp_directory_path(), "/var/tmp", "/dev/shm"};
  std::vector<std::filesystem::path> removed;
  for (const auto& place : places) {
    std::error_code failed;
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry :
         std::filesystem::directory_iterator(place, failed)) {
      if (ownerGone(entry.path().filename().string())) {
        leftovers.push_back(entry.path());
      }
    }
    for (const auto& leftover : leftovers) {
      const std::string directory = leftover.string();
      stopSharesIn(directory, toolsDirectory);
      endProcessesIn(directory);
      for (const std::string& point : mountsIn(directory)) {
        umount2(point.c_str(), MNT_DETACH);
      }
      if (!mountsIn(directory).empty()) continue;  // never into a mount
      std::filesystem::permissions(leftover, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, failed);
      std::filesystem::remove_all(leftover, failed);
      if (!std::filesystem::exists(leftover)) removed.push_back(leftover);
    }
  }
  return removed;
}

ScratchDirectory::ScratchDirectory(ScratchPlace place) {
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  if (place == ScratchPlace::disk && inMemory(parent) &&
      !inMemory("/var/tmp")) {
    parent = "/var/tmp";
  }
  if (place == ScratchPlace::memory && !inMemory(parent)) {
    parent = "/dev/shm";
    if (!inMemory(parent)) return;
  }
  std::string pattern =
      (parent / (std::string(scratchPrefix) + ownTag() + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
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

void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size) {
  { std::ofstream file(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);
}

std::vector<std::string> listDirectory(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readAttribute(const std::filesystem::path& path,
                                         const char* name) {
  char buffer[65536];
  const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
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

ToolMount::ToolMount(std::vector<std::string> mount,
                     const std::filesystem::path& where,
                     std::vector<std::string> unmount)
    : where_(where), unmount_(std::move(unmount)) {
  std::filesystem::create_directories(where);
  mount.push_back(where.string());
  unmount_.push_back(where.string());
  status_ = runTool(mount);
}

ToolMount::~ToolMount() {
  if (mounted() && runTool(unmount_) != 0) {
    umount2(where_.c_str(), MNT_DETACH);
  }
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

}  // namespace picstamp::test
