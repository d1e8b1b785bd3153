// The command line: the usage text, and the per-file sequence run on each
// argument in order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/output.h"

namespace picstamp {

class CommentWriter;

/// What the per-file sequence tells as it goes: the look-ahead hears of
/// cache misses and of files done with, the comment writer of renames.
class FileProgress : public CacheMissListener {
 public:
  /// picstamp needs no more of the file but, at most, to store its comment:
  /// told once per file, after its rename or wherever its sequence ended.
  virtual void onDoneWithFile() = 0;

  /// The file `file` is about to be renamed: anything still pending on it
  /// (its comment from an earlier argument) must be done first.
  virtual void beforeRename(const FileId& file) = 0;

 protected:
  ~FileProgress() = default;
};

/// Appends the usage text, naming the program `programName`, to `out`.
void appendUsage(std::string_view programName, std::string& out);

/// The per-file sequence: loads, reads and renames one file and hands its
/// exposure comment to `comments`, which stores it now or while the next
/// files are handled. Appends the file's report lines to `out` (`comments` may
/// write them out first). `progress` (if any) hears of a read that misses the
/// page cache, that picstamp is done with the file before its comment is
/// stored, and of the rename to come. True when the file now bears its
/// stamp name. `commentsTogether` is how many comments begin together in the
/// file's folder (shareSettings; 0: each at once).
bool processFile(const char* argument, FileSystem& fileSystem,
                 FileProgress* progress, CommentWriter& comments,
                 std::string& out, std::size_t commentsTogether = 0);

/// The whole program over `arguments` (the program's name first), reading
/// ahead once the files turn out not to be in the page cache. Once a file's
/// folder is one where every request waits a round trip, the look-ahead
/// starts at once, and that folder's comments are stored, several at once,
/// while the next files are read and renamed (shareSettings' groups); the
/// report is the same.
/// Returns the exit status: 0 when every file bears its stamp name (or after
/// the usage text), 1 when any was skipped or could not be renamed, or when the
/// report could not be written.
int runPicstamp(std::span<const char* const> arguments, FileSystem& fileSystem,
                Output& output);

}  // namespace picstamp
