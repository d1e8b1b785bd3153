/*
 * Splits a picture's path, builds its stamped path from the pieces and the capture time, and has
 * the file system rename it, with the user's messages collected in a string.
 */
#include "stamp_name.h"

#include <cstring>

#include "format.h"

namespace picstamp {

// The views point into the caller's characters, which must outlive the result.
// "photos/PICT0002.JPG" has its slash at 6, so the name starts at 7.
ArgumentPath splitArgumentPath(std::string_view argument) {
  ArgumentPath parts;
  const std::size_t slash = argument.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  parts.directoryPrefix = argument.substr(0, nameStart);
  parts.fileNamePart = argument.substr(nameStart);
  // Searching only the file name keeps a dot in a directory from counting; without a dot the
  // extension stays empty.
  const std::size_t dot = parts.fileNamePart.rfind('.');
  if (dot != std::string_view::npos) {
    parts.extension = parts.fileNamePart.substr(dot);
  }
  return parts;
}

std::string buildNewPath(const ArgumentPath& parts,
                         const std::tm& captureTime) {
  std::string path;
  path.reserve(parts.directoryPrefix.size() + 19 + parts.extension.size());
  path.append(parts.directoryPrefix);
  // Case matters: "T98-10-29_22-06-59.jpg" loses its T.
  if (parts.fileNamePart.starts_with('t')) path.push_back('t');
  appendDateTime(path, captureTime, '-', "_", '-');
  path.append(parts.extension);
  return path;
}

StampRename renameToStampName(const char* argument, const ArgumentPath& parts,
                              const std::tm& captureTime, const FileRead& read,
                              FileSystem& fileSystem, std::string& out) {
  StampRename result{buildNewPath(parts, captureTime), RenameOutcome::renamed};
  // Points into result.newPath, which must not change while this is in use.
  const char* newPath = result.newPath.c_str();
  appendAll(out, {"Renaming ", argument, " to ", result.newPath, "\n"});

  const RenameResult rename =
      fileSystem.renameNoReplace(argument, newPath, read);
  result.outcome = rename.outcome;
  if (atNewPath(rename.outcome)) return result;
  // strerror is safe here: only the main thread calls it.
  const std::string_view reason =
      !rename.reason.empty()
          ? rename.reason
          : std::strerror(rename.error);  // NOLINT(concurrency-mt-unsafe)
  // A reason given by the file system takes precedence over the error number's text.
  appendAll(out, {"Error: Failed to rename ", argument, " to ", result.newPath,
                  ": ", reason, "\n"});
  return result;
}

}  // namespace picstamp
