#include "stamp_name.h"

#include <cstring>

#include "format.h"

namespace picstamp {

ArgumentPath splitArgumentPath(std::string_view argument) {
  ArgumentPath parts;
  const std::size_t slash = argument.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  parts.directoryPrefix = argument.substr(0, nameStart);
  parts.fileNamePart = argument.substr(nameStart);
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
  if (parts.fileNamePart.starts_with('t')) path.push_back('t');
  appendDateTime(path, captureTime, '-', "_", '-');
  path.append(parts.extension);
  return path;
}

namespace {

// What a rename that answered an error came to. On a share the answer may
// be wrong (a reply lost), so the names decide.
RenameOutcome outcomeOfRefusal(const char* argument, const std::string& newPath,
                               const FileId& file, FileSystem& fileSystem) {
  const auto target = fileSystem.identity(newPath.c_str());
  const auto source = fileSystem.identity(argument);
  if (target && target == source) {
    // One file under both names: the old one could not be removed.
    return newPath == argument ? RenameOutcome::alreadyNamed
                               : RenameOutcome::failed;
  }
  if (target == file && source != file) return RenameOutcome::renamed;
  return target ? RenameOutcome::occupied : RenameOutcome::failed;
}

}  // namespace

StampRename renameToStampName(const char* argument, const ArgumentPath& parts,
                              const std::tm& captureTime, const FileId& file,
                              FileSystem& fileSystem, std::string& out) {
  StampRename result{buildNewPath(parts, captureTime), RenameOutcome::renamed};
  const char* newPath = result.newPath.c_str();
  appendAll(out, {"Renaming ", argument, " to ", result.newPath, "\n"});

  const int error = fileSystem.renameNoReplace(argument, newPath);
  if (error == 0) return result;
  result.outcome = outcomeOfRefusal(argument, result.newPath, file, fileSystem);
  if (result.outcome == RenameOutcome::renamed ||
      result.outcome == RenameOutcome::alreadyNamed) {
    return result;
  }
  // strerror is safe here: only the main thread calls it.
  const char* reason =
      error == renameRefusedHere
          ? "a desktop share mount (gvfs) can replace another machine's "
            "file; mount the share with mount.cifs"
          : std::strerror(error);  // NOLINT(concurrency-mt-unsafe)
  appendAll(out, {"Error: Failed to rename ", argument, " to ", result.newPath,
                  ": ", reason, "\n"});
  return result;
}

}  // namespace picstamp
