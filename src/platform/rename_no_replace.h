// A rename that never replaces anything, on any file system, made of the
// calls that the file system offers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/file_system.h"
#include "platform/missing_calls.h"

namespace picstamp {

/// The calls a never-replacing rename is made of. Each answers 0 or an errno
/// value. On a share an answer is only the client's: a request may have been
/// carried out although its reply was lost and an error reported.
class RenameCalls {
 public:
  /// RENAME_NOREPLACE.
  virtual int renameNoReplace(const char* from, const char* to) const = 0;
  virtual int link(const char* from, const char* to) const = 0;
  virtual int unlink(const char* path) const = 0;
  /// The file the entry `path` names (a link is not followed) and how many
  /// names it has; ENOENT when there is none.
  virtual int identify(const char* path, FileId& id,
                       std::uint64_t& links) const = 0;
  /// A plain rename, which may replace.
  virtual int rename(const char* from, const char* to) const = 0;
  /// 0 when the name of `path` is an entry of its directory's listing;
  /// ENOENT when it is not (an alias that a lookup resolves, as an 8.3 name
  /// on FAT). Asked only of a file that shows one link.
  virtual int listed(const char* path) const = 0;
  /// Whether the file system itself shows that the file at `path` holds
  /// exactly `bytes`: read past every cache the client keeps (O_DIRECT), so
  /// that on a share it is the server that answers. False when it cannot
  /// be read so, or holds anything else.
  virtual bool holdsBytes(const char* path,
                          std::span<const char> bytes) const = 0;
  /// Has the client check what it holds of the entry `path` with the
  /// server, so that the next call's lookup of that name asks the server
  /// instead of answering from its cache. What it finds does not matter:
  /// the next call's answer does.
  virtual void revalidate(const char* path) const = 0;

 protected:
  RenameCalls() = default;
  RenameCalls(const RenameCalls&) = default;
  RenameCalls& operator=(const RenameCalls&) = default;
  ~RenameCalls() = default;
};

/// Renames `from` to `to` unless another file is at `to` (then occupied,
/// and nothing changes). `read` is the file as read at `from`. Begins as
/// `kind.renameMethod` says; where the file system lacks RENAME_NOREPLACE,
/// takes a hard link and the removal of the old name; where it has no hard
/// links either (a link answering EPERM or unsupported, or, where the client
/// may answer from its cache, EACCES: a share's server refusing the link its
/// disk lacks), a check for `to` (on the server's word where the client may
/// answer from its cache) and a plain rename, which a second writer
/// creating `to` between the two can defeat; a refusal there is the
/// rename's. The outcome is decided here,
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
/// - Where the client may answer from its cache
///   (`kind.clientMayAnswerFromCache`: a share, or a folder whose file
///   system could not be learned), so that a status, a link count, a
///   listing, even an EEXIST may describe a name from an earlier run, a name
///   is removed, or the file counted as at `to`, only on the server's word:
///   right after this call's own link succeeded, or where `calls.holdsBytes`
///   shows `read`'s bytes at the name that stays. Where the client shows the
///   file at `to` and the server does not, the client is made to check `to`
///   with the server and the link is tried once more; where nothing can tell,
///   both names stay and the rename is occupied with the call's error.
///
/// Where `kind.renameMethod` is none, fails with `kind.renameRefusal` and
/// changes nothing.
///
/// `beforeRemoval` (if any) is called before each removal of `from`, with
/// the new name standing, on the caller's thread: what the caller still
/// holds open on the file ends there (an NFS client renames a removed name
/// whose file is open to `.nfs…` instead of removing it).
///
/// With `missing`, RENAME_NOREPLACE is not tried where an earlier rename
/// found the kernel without renameat2 (ENOSYS), and a rename that finds so
/// notes it there.
RenameResult renameWithoutReplacing(
    const RenameCalls& calls, const FileSystemKind& kind, const char* from,
    const char* to, const FileRead& read,
    const std::function<void()>& beforeRemoval = {},
    MissingCalls* missing = nullptr);

/// The calls of this machine.
const RenameCalls& systemRenameCalls();

}  // namespace picstamp
