// A rename that never replaces anything, on any file system, made of the
// calls that the file system offers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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
  /// Whether the file system itself shows that the file at `path` holds
  /// exactly `bytes`: read past every cache the client keeps (O_DIRECT), so
  /// that on a share it is the server that answers. False when it cannot
  /// be read so, or holds anything else.
  bool (*holdsBytes)(const char* path, std::span<const char> bytes);
  /// Has the client check what it holds of the entry `path` with the
  /// server, so that the next call's lookup of that name asks the server
  /// instead of answering from its cache. What it finds does not matter:
  /// the next call's answer does.
  void (*revalidate)(const char* path);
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

/// How the names of one directory are renamed.
struct RenameWay {
  NoReplaceMethod method = NoReplaceMethod::renameFlag;
  /// What the client answers about names may come from its cache (a network
  /// share): a status, a link count, a listing, even an EEXIST may describe
  /// a name from an earlier run that the server no longer holds. Elsewhere
  /// the kernel's answer is the file system's state.
  bool answersFromCache = false;
};

/// Renames `from` to `to` unless another file is at `to` (then occupied,
/// and nothing changes). `read` is the file as read at `from`. Begins as
/// `way` says; where the file system lacks RENAME_NOREPLACE, takes a hard
/// link and the removal of the old name; where it has no hard links
/// either, a check for `to` and a plain rename, which a second writer
/// creating `to` between the two can defeat. The outcome is decided here,
/// from what the names show once the calls have answered:
///
/// - A call's error answer alone decides nothing: the call may have been
///   carried out (a share's reply lost). When `from` and `to` name one file
///   under two entries (that, or a run killed between link and removal),
///   `from` is removed; a file of one entry that both texts reach (an 8.3
///   alias on FAT, a mangled name on a share: one link, and `from` not in
///   the directory's listing) already bears `to`.
/// - A removal that answers an error is judged by looking the names up
///   again. The new name is removed only when the removal was refused
///   outright (EACCES, EPERM, EROFS, EBUSY) and the old name still holds the
///   file. Otherwise (a reply that may have been lost, or names that cannot
///   be looked up) the file keeps what it has, and the rename failed with
///   the removal's error: a later run finishes the job.
/// - Where `way.answersFromCache`, a name is removed, or the file counted
///   as at `to`, only on the server's word: right after this call's own
///   link succeeded, or where `calls.holdsBytes` shows `read`'s bytes at the
///   name that stays. Where the client shows the file at `to` and the
///   server does not, the client is made to check `to` with the server and
///   the link is tried once more; where nothing can tell, both names stay
///   and the rename is occupied with the call's error.
///
/// `beforeRemoval` (if any) is called before each removal of `from`, with
/// the new name standing: what the caller still holds open on the file
/// ends there (an NFS client renames a removed name whose file is open to
/// `.nfs…` instead of removing it).
RenameResult renameWithoutReplacing(
    const RenameCalls& calls, const RenameWay& way, const char* from,
    const char* to, const FileRead& read,
    const std::function<void()>& beforeRemoval = {});

/// Remembers the file system of the directory asked about last, so that a
/// folder of pictures costs one query of it, not one per picture (on a
/// share the query is itself a round trip).
class DirectoryCache {
 public:
  /// How the file `path` is renamed within its directory.
  RenameWay wayFor(const RenameCalls& calls, const char* path);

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
