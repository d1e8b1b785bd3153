// The command line: the usage text, and the per-file sequence run on each
// argument in order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/output.h"

namespace picstamp {

/// What the per-file sequence tells as it goes: the look-ahead listens.
class FileProgress : public CacheMissListener {
 public:
  /// picstamp needs no more of the file but, at most, to store its comment:
  /// told once per file, after its rename or wherever its sequence ended.
  virtual void onPassed() = 0;

  /// The file `file` is about to be renamed: anything still in hand on it
  /// (its comment from an earlier argument) must be done first.
  virtual void beforeRename(const FileId& file) = 0;

 protected:
  ~FileProgress() = default;
};

/// Appends the usage text, naming the program `programName`, to `out`.
void displayArguments(std::string_view programName, std::string& out);

/// Loads, reads and renames one file and stores its exposure comment,
/// appending every report line to `out`. `progress` (if any) hears of a read
/// that misses the page cache, and that picstamp has passed the file before
/// its comment is stored. True when the file now bears its stamp name.
bool processFile(const char* argument, FileSystem& fileSystem,
                 FileProgress* progress, std::string& out);

/// The whole program over `arguments` (the program's name first), reading
/// ahead once the files turn out not to be in the page cache. On a share
/// the look-ahead starts at once, and the comments are stored, several at
/// once, while the next files are read and renamed; the report is the same.
/// Returns the exit status: 0 when every file bears its stamp name (or after
/// the usage text), 1 when any was skipped or could not be renamed, or when the
/// report could not be written.
int runPicstamp(std::span<const char* const> arguments, FileSystem& fileSystem,
                Output& output);

}  // namespace picstamp
