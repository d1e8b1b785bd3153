// Preloaded into picstamp, this stands in for a share whose reply to a
// removal was lost. RENAME_NOREPLACE is refused, as where the file system
// lacks it, so that a rename takes a hard link and then removes the old
// name. The first removal answers EIO; LOST_REPLY=carried-out has it carried
// out all the same, as a share's retried request would have been.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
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

// picstamp asks the kernel for renameat2 itself, through syscall(): the C
// library's renameat2() would not tell a kernel without it from a file
// system without the flag. Every other call goes on as asked; six words are
// what any call takes.
// NOLINTNEXTLINE(cert-dcl50-cpp,cppcoreguidelines-pro-type-vararg,readability-inconsistent-declaration-parameter-name)
extern "C" long syscall(long number, ...) {
  if (number == SYS_renameat2) {
    errno = EINVAL;
    return -1;
  }
  std::va_list list;
  va_start(list, number);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  long words[6];
  for (long& word : words) {
    word = va_arg(list, long);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  }
  va_end(list);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  using Call = long (*)(long, ...);
  static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
  return next(number, words[0], words[1], words[2], words[3], words[4],
              words[5]);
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
