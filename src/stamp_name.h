// Naming a picture after its capture time, in its own directory.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace picstamp {

/// The pieces of an argument; views into it.
struct ArgumentPath {
  std::string_view directoryPrefix;  // up to and including the last '/'
  std::string_view fileNamePart;     // behind the last '/'
  std::string_view extension;        // the file-name part from its last '.'
};

ArgumentPath splitArgumentPath(std::string_view argument);

/// The directory prefix, "t" when the file name begins with a lowercase t,
/// the capture stamp ("99-07-04_13-05-09") and the extension.
std::string buildNewPath(const ArgumentPath& parts, const std::tm& captureTime);

struct StampRename {
  std::string newPath;
  RenameOutcome outcome = RenameOutcome::failed;
};

/// Announces and renames the file `argument` names, as `read` holds it, to
/// its new path, never replacing anything there. Appends the announcement,
/// and the error line of a rename that did not leave the file at its new
/// path, to `out`.
StampRename renameToStampName(const char* argument, const ArgumentPath& parts,
                              const std::tm& captureTime, const FileRead& read,
                              FileSystem& fileSystem, std::string& out);

}  // namespace picstamp
