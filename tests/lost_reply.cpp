// Preloaded into picstamp, this stands in for a share whose reply to a
// removal was lost. RENAME_NOREPLACE is refused, as where the file system
// lacks it, so that a rename takes a hard link and then removes the old
// name. The first removal answers EIO; LOST_REPLY=carried-out has it carried
// out all the same, as a share's retried request would have been.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<bool> firstRemoval{true};
}  // namespace

extern "C" int renameat2(int /*oldDirectory*/, const char* /*oldPath*/,
                         int /*newDirectory*/, const char* /*newPath*/,
                         unsigned int /*flags*/) {
  errno = EINVAL;
  return -1;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int unlink(const char* path) {
  if (firstRemoval.exchange(false)) {
    const char* mode = std::getenv("LOST_REPLY");
    if (mode != nullptr && std::strcmp(mode, "carried-out") == 0) {
      syscall(SYS_unlink, path);
    }
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_unlink, path));
}
