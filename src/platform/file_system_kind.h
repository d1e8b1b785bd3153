// What picstamp varies by from one file system to another, decided in one
// place: a table from the file system's statfs type (and, for FUSE, the
// mount) to one value, and one cache of it per folder.
#pragma once

#include <linux/magic.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace picstamp {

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
  /// client replaces another machine's file. Every rename is refused.
  none,
};

/// Everything picstamp does differently on one file system.
struct FileSystemKind {
  NoReplaceMethod renameMethod = NoReplaceMethod::renameFlag;
  /// Whether every status query, open and read waits a round trip, cached
  /// or not: then the look-ahead need not wait for a read to miss the page
  /// cache before it starts, and its hints go together, to share round
  /// trips.
  bool everyRequestWaitsRoundTrip = false;
  /// Whether mapping a file may ask the server, so that whether its pages
  /// are cached is never learned by mapping it.
  bool mappingMayAskServer = false;
  /// Whether what the client answers about names may come from its cache (a
  /// name from an earlier run that the server no longer holds), so that a
  /// rename decides only on the server's word (rename_no_replace.h). False
  /// where the kernel's answer is the file system's state.
  bool clientMayAnswerFromCache = false;
  /// Hints keep their files open until picstamp reads them
  /// (kept_descriptors.h).
  bool hintsKeepDescriptors = false;
  /// The client may answer a read from pages it holds of another file:
  /// Linux's SMB client keys a file's pages by the server's inode number
  /// (and create time) and keeps them while size and mtime match, so a file
  /// that the server gave an earlier file's inode number reads as that file.
  /// Every read then goes past the client's cache (O_DIRECT), and hints read
  /// their files whole and keep the bytes until picstamp reaches the files
  /// (kept_descriptors.h).
  bool readsPastClientCache = false;
  /// Where renameMethod is none: why, as the report gives it.
  std::string_view renameRefusal = {};

  friend constexpr bool operator==(const FileSystemKind&,
                                   const FileSystemKind&) = default;
};

/// A local disk, and any file system this table does not know.
inline constexpr FileSystemKind localDisk{};

/// A folder whose file system could not be learned (its statfs failed, as
/// when a share drops while a run starts): it may be a share, so it is
/// treated as the most careful one would need. The hard link, which a
/// server refuses onto a taken name (the SMB client's RENAME_NOREPLACE
/// checks only its own view); every decision on the server's word; reads
/// past the client's cache, whose pages may be another file's (where the
/// file system refuses O_DIRECT, through it); no groups, whose sizes suit
/// one client alone. Its folder is asked again at its next file.
inline constexpr FileSystemKind unknownFileSystem{
    .renameMethod = NoReplaceMethod::hardLink,
    .clientMayAnswerFromCache = true,
    .readsPastClientCache = true,
};

/// The statfs type that stands for a file system that could not be learned.
inline constexpr std::uint32_t unknownFileSystemType = 0;

/// Linux's SMB client. It takes RENAME_NOREPLACE but checks only its own
/// view before it asks the server to replace, and its pages may be another
/// file's. A small request waits while another is unanswered (Nagle's rule,
/// which the client keeps unless the share is mounted with tcpnodelay).
inline constexpr FileSystemKind smbShare{
    .renameMethod = NoReplaceMethod::hardLink,
    .everyRequestWaitsRoundTrip = true,
    .mappingMayAskServer = true,
    .clientMayAnswerFromCache = true,
    .readsPastClientCache = true,
};

/// Linux's NFS client: no rename that refuses a taken name, each request
/// sent at once, and a second open of a file free only under a delegation
/// that hints can spare it (kept_descriptors.h).
inline constexpr FileSystemKind nfsShare{
    .renameMethod = NoReplaceMethod::hardLink,
    .everyRequestWaitsRoundTrip = true,
    .mappingMayAskServer = true,
    .clientMayAnswerFromCache = true,
    .hintsKeepDescriptors = true,
};

/// A folder of GNOME's share mount (gvfs) that holds an SMB share
/// (desktop_share.h): its rename checks the new name only on its own side,
/// and no call through it makes the server refuse one.
inline constexpr FileSystemKind desktopSmbShare{
    .renameMethod = NoReplaceMethod::none,
    .renameRefusal =
        "a desktop share mount (gvfs) can replace another "
        "machine's file; mount the share with mount.cifs",
};

/// sshfs (a FUSE mount of an SFTP server): no RENAME_NOREPLACE, but the
/// server's hard link. Its daemon caches names and attributes (20 s by
/// default), so that after a folder is filled again on the server it shows
/// names that the server no longer holds: every decision on the server's
/// word. One connection, no groups.
inline constexpr FileSystemKind sshfsShare{
    .renameMethod = NoReplaceMethod::hardLink,
    .clientMayAnswerFromCache = true,
};

/// Whether the kind of a file system of statfs type `type` depends on the
/// mount as well: on FUSE, gvfs's SMB folders and sshfs are of their own
/// kinds.
constexpr bool kindDependsOnMount(std::uint32_t type) {
  return type == FUSE_SUPER_MAGIC;
}

/// The kind of a file system of statfs type `type` (unknownFileSystemType
/// when it could not be learned); `inDesktopSmbShare` and `onSshfs` are
/// asked only where kindDependsOnMount.
constexpr FileSystemKind fileSystemKind(std::uint32_t type,
                                        bool inDesktopSmbShare,
                                        bool onSshfs = false) {
  switch (type) {
    case unknownFileSystemType: return unknownFileSystem;
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC: return smbShare;
    case NFS_SUPER_MAGIC: return nfsShare;
    case FUSE_SUPER_MAGIC:
      return inDesktopSmbShare ? desktopSmbShare
             : onSshfs         ? sshfsShare
                               : localDisk;
    default: return localDisk;
  }
}

/// Every kind the table answers.
inline constexpr FileSystemKind allKinds[] = {
    localDisk, unknownFileSystem, smbShare,
    nfsShare,  desktopSmbShare,   sshfsShare};

/// The kinds of the folders asked about, each asked of the system once per
/// run (on a share the query is itself a round trip), except that a folder
/// whose file system could not be learned is asked again at its next file.
/// Any thread may ask; a caller waits only while another asks the system
/// about the same folder.
class FileSystemKinds {
 public:
  /// How a folder's kind is found out.
  struct Calls {
    /// The statfs type of the file system holding `directory`;
    /// unknownFileSystemType when it cannot be learned.
    std::uint32_t (*fileSystemType)(const char* directory);
    /// Whether `directory` lies in an SMB share of a desktop's gvfs mount.
    bool (*inDesktopSmbShare)(const char* directory);
    /// Whether `directory` lies in an sshfs mount.
    bool (*onSshfs)(const char* directory);
  };

  /// The kind of the file system that holds the directory of `path`.
  FileSystemKind of(const Calls& calls, std::string_view path);

 private:
  std::mutex mutex_;
  std::condition_variable answered_;  // a folder's query has been answered
  // Guarded by mutex_. One entry per folder of the run's arguments whose
  // kind is known; nothing while the system is being asked.
  std::map<std::string, std::optional<FileSystemKind>, std::less<>>
      byDirectory_;
};

/// The calls of this machine.
const FileSystemKinds::Calls& systemKindCalls();

/// The directory part of `path`, as a path of its own.
std::string_view directoryOf(std::string_view path);

}  // namespace picstamp
