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

/// How many comments are stored together on a share, and how many files
/// ahead are hinted together at most.
struct ShareGroups {
  std::size_t comments = 0;
  std::size_t hints = 0;
};

/// The groups for a share whose client is `client`. On SMB each group sent
/// apart from the renames costs a rename a turn on the connection
/// (ShareClient::takesTurns), so the groups are few and large: 32 comments
/// and 12 hints measured 0.52 x the floor against 0.60 x for 8 and 6 at
/// 10 ms. NFS sends each request at once and keeps 8 and 6. The measurements
/// are in doc/performance.md.
ShareGroups shareGroupsFor(ShareClient client);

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
