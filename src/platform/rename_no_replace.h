// A rename that never replaces anything, on any file system, made of the
// calls that the file system offers.
#pragma once

#include <string>

namespace picstamp {

/// The calls a never-replacing rename is made of. Each answers 0 or an errno
/// value.
struct RenameCalls {
  int (*renameNoReplace)(const char* from, const char* to);  // RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*exists)(const char* path);  // 0 when something is there, or ENOENT
  int (*rename)(const char* from, const char* to);  // may replace
  /// The statfs type of the file system holding `directory`; 0 when unknown.
  long (*fileSystemType)(const char* directory);
};

/// How a never-replacing rename begins.
enum class NoReplaceMethod {
  /// RENAME_NOREPLACE, which the kernel enforces under its directory lock.
  renameFlag,
  /// A hard link, then the removal of the old name. On a network share the
  /// server owns the directory: the client's own check of the new name
  /// cannot see another machine creating it, but the server refuses a link
  /// onto a taken name.
  hardLink,
};

/// The method for a directory on a file system of statfs type `type`.
NoReplaceMethod noReplaceMethodFor(long type);

/// Renames `from` to `to` unless something is at `to` (then EEXIST, and
/// nothing changes). Begins as `method` says; where the file system lacks
/// RENAME_NOREPLACE, takes a hard link and the removal of the old name;
/// where it has no hard links either, a check for `to` and a plain rename.
/// Returns 0 or an errno value.
int renameWithoutReplacing(const RenameCalls& calls, NoReplaceMethod method,
                           const char* from, const char* to);

/// Remembers the method of the directory renamed in last, so that a folder
/// of pictures costs one query of its file system, not one per picture.
class RenameMethodCache {
 public:
  /// The method for renaming the file `path` within its directory.
  NoReplaceMethod methodFor(const RenameCalls& calls, const char* path);

 private:
  std::string directory_;
  NoReplaceMethod method_ = NoReplaceMethod::renameFlag;
};

/// The calls of this machine.
const RenameCalls& systemRenameCalls();

}  // namespace picstamp
