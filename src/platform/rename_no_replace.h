// A rename that never replaces anything, on any file system, made of the
// calls that the file system offers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_system.h"

namespace picstamp {

/// The calls a never-replacing rename is made of. Each answers 0 or an errno
/// value. On a share an answer is only the client's: a request may have been
/// carried out although its reply was lost and an error reported.
struct RenameCalls {
  int (*renameNoReplace)(const char* from, const char* to);  // RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  /// The file the entry `path` names (a link is not followed) and how many
  /// names it has; ENOENT when there is none.
  int (*identify)(const char* path, FileId& id, std::uint64_t& links);
  int (*rename)(const char* from, const char* to);  // may replace
  /// The statfs type of the file system holding `path`; 0 when unknown.
  long (*fileSystemType)(const char* path);
  /// Whether the directory lies in an SMB share of a desktop's gvfs mount
  /// (desktop_share.h); asked of FUSE directories only.
  bool (*inDesktopSmbShare)(const char* directory);
  /// 0 when the name of `path` is an entry of its directory's listing;
  /// ENOENT when it is not (an alias that a lookup resolves, as an 8.3 name
  /// on FAT). Asked only of a file that shows one link.
  int (*listed)(const char* path);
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
  /// None: no call here makes the server refuse a taken name, and the
  /// client replaces another machine's file (a desktop's gvfs mount of an
  /// SMB share). Every rename is refused with renameRefusedHere.
  none,
};

/// The method for a directory on a file system of statfs type `type`, not
/// in a desktop's gvfs mount of an SMB share.
NoReplaceMethod noReplaceMethodFor(long type);

/// Renames `from` to `to` unless another file is at `to` (then EEXIST, and
/// nothing changes). Begins as `method` says; where the file system lacks
/// RENAME_NOREPLACE, takes a hard link and the removal of the old name;
/// where it has no hard links either, a check for `to` and a plain rename,
/// which a second writer creating `to` between the two can defeat.
///
/// When `from` and `to` already name one file under two entries (a link whose
/// old name was never removed: a run killed in between, a share that
/// dropped), removes `from`. A file of one entry that both texts reach (an
/// 8.3 alias on FAT, a mangled name on a share: one link, and `from` not in
/// the directory's listing) already bears `to`: nothing changes and the
/// answer is 0.
///
/// Nothing is undone on an error answer alone: after a failed removal of the
/// old name the names are looked up again, and the new one is removed only
/// when the removal was refused outright (EACCES, EPERM, EROFS, EBUSY) and
/// the old name still holds the file. Otherwise (a reply that may have been
/// lost, or names that cannot be looked up) the file keeps what it has, and
/// the removal's error is returned: a later run finishes the job.
/// `beforeRemoval` (if any) is called before each removal of `from`, with
/// the new name standing: what the caller still holds open on the file ends
/// there (an NFS client renames a removed name whose file is open to
/// `.nfs…` instead of removing it).
/// Returns 0, an errno value, or renameRefusedHere.
int renameWithoutReplacing(const RenameCalls& calls, NoReplaceMethod method,
                           const char* from, const char* to,
                           const std::function<void()>& beforeRemoval = {});

/// Remembers the file system of the directory asked about last, so that a
/// folder of pictures costs one query of it, not one per picture (on a
/// share the query is itself a round trip).
class DirectoryCache {
 public:
  /// The method for renaming the file `path` within its directory.
  NoReplaceMethod methodFor(const RenameCalls& calls, const char* path);

  /// The client of the network share holding the directory of the file
  /// `path`; none when it is not on one.
  ShareClient shareClient(const RenameCalls& calls, const char* path);

 private:
  void lookUp(const RenameCalls& calls, const char* path);

  std::string directory_;
  long type_ = 0;
  NoReplaceMethod method_ = NoReplaceMethod::renameFlag;
};

/// The calls of this machine.
const RenameCalls& systemRenameCalls();

}  // namespace picstamp
