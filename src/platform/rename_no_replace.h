// A rename that never replaces anything, on any file system, made of the
// calls that the file system offers.
#pragma once

namespace picstamp {

/// The calls a never-replacing rename is made of. Each answers 0 or an errno
/// value.
struct RenameCalls {
  int (*renameNoReplace)(const char* from, const char* to);  // RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*exists)(const char* path);  // 0 when something is there, or ENOENT
  int (*rename)(const char* from, const char* to);  // may replace
};

/// Renames `from` to `to` unless something is at `to` (then EEXIST, and
/// nothing changes). Uses RENAME_NOREPLACE; where the file system lacks it,
/// a hard link and the removal of the old name; where it has no hard links
/// either, a check for `to` and a plain rename. Returns 0 or an errno value.
int renameWithoutReplacing(const RenameCalls& calls, const char* from,
                           const char* to);

/// The calls of this machine.
const RenameCalls& systemRenameCalls();

}  // namespace picstamp
