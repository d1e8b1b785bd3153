#include "driver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "comment.h"
#include "format.h"
#include "look_ahead.h"
#include "picture_info.h"
#include "stamp_name.h"

namespace picstamp {
namespace {

struct FreeDeleter {
  void operator()(char* block) const { std::free(block); }
};
using ImageBlock = std::unique_ptr<char, FreeDeleter>;

// malloc rather than new: a file too large for memory is reported and
// skipped, and must not end the run.
ImageBlock allocateImage(std::int64_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) > PTRDIFF_MAX)
    return nullptr;
  // malloc(0) may answer null; an empty file still gets its (empty) image.
  const auto bytes = static_cast<std::size_t>(size);
  return ImageBlock(static_cast<char*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

// Reads the whole file into one block of its status size and extracts its
// picture info. The file is closed before the extraction and the block
// released before this returns.
bool loadPictureInfo(const char* argument, const FileStatus& status,
                     FileSystem& fileSystem, CacheMissListener* cacheMisses,
                     PictureInfo& info, std::string& out) {
  std::unique_ptr<InputFile> file;
  // FIFOs, sockets and devices are never opened: a FIFO would wait forever.
  if (status.kind == FileStatus::Kind::regular) {
    file = fileSystem.openForReading(argument);
  }
  if (!file) {
    say(out, {"Error: Unable to open file ", argument, " for reading\n"});
    return false;
  }
  ImageBlock image = allocateImage(status.size);
  if (!image) {
    say(out, {"Error: Insufficient memory to read file of length ",
              std::to_string(status.size), " bytes\n"});
    return false;
  }
  const std::span<char> bytes(image.get(),
                              static_cast<std::size_t>(status.size));
  if (!file->readExactly(bytes, cacheMisses)) {
    say(out, {"Error: Read failed on file ", argument, "\n"});
    return false;
  }
  file.reset();
  return extractPictureInfo(bytes, argument, info, out);
}

}  // namespace

void displayArguments(std::string_view programName, std::string& out) {
  say(out, {"\n"
            "Renames Olympus JPEG files with the date/time from the Olympus\n"
            "exposure data stored within the .jpg file, also sets the\n"
            "comment extended attribute with exposure data from the file\n\n"
            "Usage:\n",
            programName, " jpeg_file_name_list\n"});
}

bool processFile(const char* argument, FileSystem& fileSystem,
                 FileProgress* progress, std::string& out) {
  const auto status = fileSystem.status(argument);
  if (!status) {
    say(out, {"Error: Unable to find file ", argument, "\n"});
    return false;
  }
  if (status->kind == FileStatus::Kind::directory) {
    say(out, {"Error: ", argument, " is a directory, not a file.\n"});
    return false;
  }
  const ArgumentPath parts = splitArgumentPath(argument);
  PictureInfo info;
  if (!loadPictureInfo(argument, *status, fileSystem, progress, info, out)) {
    return false;
  }

  const StampRename rename = renameToStampName(
      argument, parts, info.captureTime, status->id, fileSystem, out);
  if (progress != nullptr) progress->onRenamed();
  // The summary describes the file that was read: when another file holds
  // the new path, it stays with this one under its old name.
  const char* commentPath = rename.outcome == RenameOutcome::occupied
                                ? argument
                                : rename.newPath.c_str();
  storeExposureComment(info, commentPath, fileSystem, out);
  return rename.outcome == RenameOutcome::renamed ||
         rename.outcome == RenameOutcome::alreadyNamed;
}

int runPicstamp(std::span<const char* const> arguments, FileSystem& fileSystem,
                Output& output) {
  std::string out;
  if (arguments.size() <= 1) {
    const char* name = arguments.empty() ? nullptr : arguments.front();
    displayArguments(name != nullptr ? name : "picstamp", out);
    output.write(out);
    return output.flush() ? 0 : 1;
  }
  int status = 0;
  const auto names = arguments.subspan(1);
  LookAhead lookAhead(names, fileSystem);
  for (std::size_t index = 0; index < names.size(); ++index) {
    lookAhead.advanceTo(index);
    if (!processFile(names[index], fileSystem, &lookAhead, out)) status = 1;
    output.write(out);
    out.clear();
  }
  // A report that could not be written leaves the user unaware of it.
  return output.flush() ? status : 1;
}

}  // namespace picstamp
