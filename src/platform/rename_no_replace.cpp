#include "platform/rename_no_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace picstamp {
namespace {

bool isUnsupported(int error) {
  // On Linux EOPNOTSUPP and ENOTSUP are one value.
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

int answer(int result) { return result == 0 ? 0 : errno; }

}  // namespace

int renameWithoutReplacing(const RenameCalls& calls, const char* from,
                           const char* to) {
  int error = calls.renameNoReplace(from, to);
  if (!isUnsupported(error)) return error;

  // A hard link never replaces either; the old name goes once the new one
  // stands.
  error = calls.link(from, to);
  if (error == 0) {
    error = calls.unlink(from);
    if (error != 0) calls.unlink(to);
    return error;
  }
  if (error != EPERM && !isUnsupported(error)) return error;

  // No hard links either (FAT and the like). The check and the rename are
  // not one step: a file created at `to` in between would be replaced.
  error = calls.exists(to);
  if (error == 0) return EEXIST;
  if (error != ENOENT) return error;
  return calls.rename(from, to);
}

const RenameCalls& systemRenameCalls() {
  static constexpr RenameCalls calls{
      [](const char* from, const char* to) {
        return answer(
            ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
      },
      [](const char* from, const char* to) { return answer(::link(from, to)); },
      [](const char* path) { return answer(::unlink(path)); },
      [](const char* path) {
        struct stat st {};
        return answer(::lstat(path, &st));
      },
      [](const char* from, const char* to) {
        return answer(std::rename(from, to));
      },
  };
  return calls;
}

}  // namespace picstamp
