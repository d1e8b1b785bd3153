// The operating system as picstamp sees it: status queries, whole-file reads,
// hints to the page cache, a rename that never replaces and the
// extended-attribute call. Everything above this interface is plain logic
// that tests can drive with a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/file_system_kind.h"

namespace picstamp {

/// Names one directory entry's file: equal ids are the same file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileStatus {
  enum class Kind { regular, directory, other };
  Kind kind = Kind::other;
  std::int64_t size = 0;
  FileId id;  // of the file a symbolic link leads to
};

/// Told when a read finds that the page cache lacks some of the data.
class CacheMissListener {
 public:
  /// Called once, before the read waits for the device.
  virtual void onCacheMiss() = 0;

 protected:
  ~CacheMissListener() = default;
};

/// An open file; closed when destroyed.
class InputFile {
 public:
  virtual ~InputFile() = default;
  /// Reads exactly `buffer.size()` bytes from the start of the file; false
  /// when the file ends earlier or the read fails. When some of them are
  /// not in the page cache, tells `listener` (if any) before it waits.
  virtual bool readExactly(std::span<char> buffer,
                           CacheMissListener* listener) = 0;
};

/// What a hint to read a file ahead came to.
struct Prefetch {
  enum class Outcome {
    skipped,  // not a regular file, or it could not be opened
    started,  // the kernel was asked to read it into the page cache
    cached,   // it was all in the page cache already
  };
  Outcome outcome = Outcome::skipped;
  std::int64_t bytes = 0;  // how much of it was hinted (or found cached)
};

/// A file as picstamp read it: the file its name led to, and all its bytes.
struct FileRead {
  FileId id;
  std::span<const char> bytes;
};

/// What a rename came to, decided from what the file system shows.
enum class RenameOutcome {
  renamed,
  alreadyNamed,  // the file already bore its new path
  occupied,      // another file (or one not shown to be this) holds it
  failed,
};

/// Whether a rename that came to `outcome` left the file at its new path.
constexpr bool atNewPath(RenameOutcome outcome) {
  return outcome == RenameOutcome::renamed ||
         outcome == RenameOutcome::alreadyNamed;
}

struct RenameResult {
  RenameResult() = default;
  constexpr RenameResult(RenameOutcome came, int answered,
                         std::string_view why = {})
      : outcome(came), error(answered), reason(why) {}

  RenameOutcome outcome = RenameOutcome::failed;
  /// What the call answered, when the outcome is neither renamed nor
  /// alreadyNamed: an errno value, or 0 with `reason`.
  int error = 0;
  /// Where no errno value says why: the platform's own words.
  std::string_view reason;
  friend bool operator==(const RenameResult&, const RenameResult&) = default;
};

/// All paths are NUL-terminated texts used exactly as given.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Status of what `path` names, following symbolic links; nothing when it
  /// cannot be queried.
  virtual std::optional<FileStatus> status(const char* path) = 0;

  /// Identity of the directory entry `path` itself (a link is not followed).
  virtual std::optional<FileId> identity(const char* path) = 0;

  /// Opens a file for reading without waiting (a FIFO opens at once, and
  /// reading it then fails); null when it cannot be opened. `file` is the
  /// file that `path` named when its status was taken: where a hint kept
  /// that same file open at `path`, its descriptor serves.
  virtual std::unique_ptr<InputFile> openForReading(const char* path,
                                                    const FileId& file) = 0;

  /// Asks the kernel to read up to `maxBytes` from the start of the file
  /// `path` names into the page cache, without waiting and without reading
  /// anything into this process. Nothing but a regular file is opened, and
  /// a failure changes nothing. Called from the look-ahead's threads (see
  /// prefetchTogether), while the other calls go on.
  virtual Prefetch prefetch(const char* path, std::int64_t maxBytes) = 0;

  /// The kind of the file system that holds the directory of `path`
  /// (file_system_kind.h); a local disk's where that cannot be told. Asked
  /// of the system once per folder; any thread may ask.
  virtual FileSystemKind kindOf(const char* path) = 0;

  /// Hints every one of `paths` as `prefetch` does, up to `maxBytes` each,
  /// and puts the answer for `paths[i]` in `hints[i]`. A share's client can
  /// then send their requests together, in the same round trips, so each
  /// may run on a thread of its own.
  virtual void prefetchTogether(std::span<const char* const> paths,
                                std::int64_t maxBytes,
                                std::span<Prefetch> hints) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      hints[i] = prefetch(paths[i], maxBytes);
    }
  }

  /// Renames `from` to `to` unless another file is at `to` (then occupied,
  /// and that file is left untouched); when the two already name one file,
  /// removes the name `from`. `read` is the file as read at `from`: on a
  /// share, whose client may answer from its cache, a name is removed or a
  /// rename counted done only where the server shows `read`'s bytes at the
  /// name that stays. `from` and `to` name entries of one directory. Where
  /// the file system has neither RENAME_NOREPLACE nor hard links, a second
  /// writer creating `to` at the same moment can still be replaced. Where
  /// no rename can promise to replace nothing (NoReplaceMethod::none),
  /// fails with a reason and changes nothing.
  virtual RenameResult renameNoReplace(const char* from, const char* to,
                                       const FileRead& read) = 0;

  /// Sets the OS/2 extended attribute `name` of the file `path` names to
  /// `value`, replacing any earlier value; no other attribute changes. The
  /// platform keeps it as its own facility does (on Linux, as Samba does:
  /// user.NAME). Returns 0 or an errno value. On a share, called from the
  /// comment writer's threads, several at once, while the other calls go on.
  virtual int setAttribute(const char* path, std::string_view name,
                           std::span<const unsigned char> value) = 0;
};

}  // namespace picstamp
