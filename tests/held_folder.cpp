#include "held_folder.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "environment.h"
#include "page_cache.h"
#include "process.h"

namespace picstamp::test {

namespace {

namespace fs = std::filesystem;

// Room for the largest image a test puts in it (xfs's 320 MB); sparse.
constexpr std::uintmax_t folderBytes = 512 << 20;
// Enough for a few pictures; sparse too.
constexpr std::uintmax_t diskBytes = 64 << 20;

bool isMountPoint(const fs::path& where) {
  struct stat inside {};
  struct stat outside {};
  return stat(where.c_str(), &inside) == 0 &&
         stat(where.parent_path().c_str(), &outside) == 0 &&
         inside.st_dev != outside.st_dev;
}

// Whether some thread of some process waits in a read of `target`.
bool someThreadReads(const fs::path& target) {
  std::error_code failed;
  for (auto process = fs::directory_iterator("/proc", failed);
       !failed && process != fs::directory_iterator();
       process.increment(failed)) {
    // Processes come and go meanwhile: what cannot be read is passed over.
    std::error_code gone;
    for (auto task = fs::directory_iterator(process->path() / "task", gone);
         !gone && task != fs::directory_iterator(); task.increment(gone)) {
      const int fd = waitsToRead(task->path());
      if (fd >= 0 &&
          fs::read_symlink(process->path() / "fd" / std::to_string(fd), gone) ==
              target) {
        return true;
      }
    }
  }
  return false;
}

// Whether every thread of process `pid` has stopped: a stop signal is
// taken by each thread in its own time, and one that has not yet taken it
// may still answer a read.
bool allStopped(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code failed;
  for (auto task = fs::directory_iterator(tasks, failed);
       !failed && task != fs::directory_iterator(); task.increment(failed)) {
    std::ifstream file(task->path() / "stat");
    std::string stat;
    std::getline(file, stat);
    const auto end = stat.rfind(") ");  // the command may hold blanks
    if (end == std::string::npos || stat.size() < end + 3 ||
        stat[end + 2] != 'T') {
      return false;
    }
  }
  return !failed;
}

}  // namespace

HeldFolder::HeldFolder(const fs::path& where)
    : where_(where), image_(where.string() + ".img") {
  if (geteuid() != 0) {
    failure_ = "mounting file systems needs root";
    return;
  }
  fs::create_directories(where_);
  writeSparseFile(image_, folderBytes);
  if (runTool({"mkfs.ext4", "-q", "-F", image_.string()}) != 0) {
    failure_ = "mkfs.ext4 failed";
    return;
  }
  // In the foreground, so that its process is this one's child to stop.
  daemon_ = startTool({"fuse2fs", "-f", image_.string(), where_.string()});
  // Mounted once the daemon answers. The deadline only turns a daemon that
  // never does into a failure.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!isMountPoint(where_)) {
    int status = 0;
    const bool ended = waitpid(daemon_, &status, WNOHANG) == daemon_;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      failure_ = "fuse2fs failed";
      if (ended) daemon_ = -1;  // else the destructor ends it
      return;
    }
    std::this_thread::yield();
  }
}

HeldFolder::~HeldFolder() {
  release();
  if (daemon_ < 0) return;
  // The daemon leaves once its mount is gone.
  if (runTool({"umount", where_.string()}) != 0) {
    umount2(where_.c_str(), MNT_DETACH);
    kill(daemon_, SIGKILL);
  }
  waitForProgram(daemon_);
}

void HeldFolder::holdUntilReadOf(const fs::path& file) {
  if (failure_) return;
  release();
  stop_ = false;
  waited_ = false;
  // Before the hold: a path through the folder itself is looked up there.
  const fs::path target = fs::canonical(file);
  kill(daemon_, SIGSTOP);
  // The deadline only turns a daemon that never stops into a failure: the
  // watcher finds no read waiting for it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!allStopped(daemon_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  watcher_ = std::thread([this, target, deadline] {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (someThreadReads(target)) {
        waited_ = true;
        break;
      }
      std::this_thread::yield();
    }
    kill(daemon_, SIGCONT);
  });
}

bool HeldFolder::release() {
  if (!watcher_.joinable()) return waited_;
  stop_ = true;
  watcher_.join();
  return waited_;
}

HeldDisk::HeldDisk(const fs::path& where)
    : folder_(where.string() + ".held"), image_(folder_.path() / "disk.img") {
  if (folder_.failure()) {
    failure_ = folder_.failure();
    return;
  }
  writeSparseFile(image_, diskBytes);
  if (runTool({"mkfs.ext4", "-q", "-F", image_.string()}) != 0) {
    failure_ = "mkfs.ext4 failed";
    return;
  }
  // No access times and no inode tables written in the background: no
  // write of the disk's own waits for the held device.
  disk_.emplace(
      std::vector<std::string>{"mount", "-o", "loop,noatime,noinit_itable",
                               image_.string()},
      where);
  if (!disk_->mounted()) {
    failure_ = "mount -o loop failed (" + std::to_string(disk_->status()) + ")";
  }
}

HeldDisk::~HeldDisk() {
  // Unmounting the disk writes to it.
  folder_.release();
}

bool HeldDisk::dropFromPageCache(const fs::path& file) {
  const bool dropped = test::dropFromPageCache(file);
  // The loop device reads the image through the page cache as well.
  test::dropFromPageCache(image_);
  return dropped;
}

void skipUnlessHeld(const std::optional<std::string>& failure) {
  if (!failure) return;
  skipUnlessRequired(*failure +
                     ": are e2fsprogs and fuse2fs installed, and loop devices "
                     "and FUSE at hand?");
}

}  // namespace picstamp::test
