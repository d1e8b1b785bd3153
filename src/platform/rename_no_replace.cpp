#include "platform/rename_no_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/network_share.h"

namespace picstamp {
namespace {

bool isUnsupported(int error) {
  // On Linux EOPNOTSUPP and ENOTSUP are one value.
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

int answer(int result) { return result == 0 ? 0 : errno; }

// The directory part of `path`, as a path of its own.
std::string_view directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

NoReplaceMethod noReplaceMethodFor(long type) {
  // The SMB client takes RENAME_NOREPLACE but checks only its own view
  // before it asks the server to replace; NFS has no such rename at all.
  return isNetworkShare(type) ? NoReplaceMethod::hardLink
                              : NoReplaceMethod::renameFlag;
}

int renameWithoutReplacing(const RenameCalls& calls, NoReplaceMethod method,
                           const char* from, const char* to) {
  if (method == NoReplaceMethod::renameFlag) {
    const int error = calls.renameNoReplace(from, to);
    if (!isUnsupported(error)) return error;
  }

  // A hard link never replaces either; the old name goes once the new one
  // stands.
  int error = calls.link(from, to);
  if (error == 0) {
    error = calls.unlink(from);
    if (error != 0) calls.unlink(to);
    return error;
  }
  if (error != EPERM && !isUnsupported(error)) return error;

  // No hard links either (FAT and the like, and shares of such disks). The
  // check and the rename are not one step: a file created at `to` in
  // between would be replaced.
  error = calls.exists(to);
  if (error == 0) return EEXIST;
  if (error != ENOENT) return error;
  return calls.rename(from, to);
}

NoReplaceMethod RenameMethodCache::methodFor(const RenameCalls& calls,
                                             const char* path) {
  // A directory is never empty, so an empty one means none asked yet.
  const std::string_view directory = directoryOf(path);
  if (directory != directory_) {
    directory_.assign(directory);
    method_ = noReplaceMethodFor(calls.fileSystemType(directory_.c_str()));
  }
  return method_;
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
      [](const char* directory) -> long {
        struct statfs st {};
        return ::statfs(directory, &st) == 0 ? static_cast<long>(st.f_type) : 0;
      },
  };
  return calls;
}

}  // namespace picstamp
