#include "driver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "comment.h"
#include "comment_writer.h"
#include "format.h"
#include "look_ahead.h"
#include "picture_info.h"
#include "share_settings.h"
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
// picture info; the block, or null when that failed. The file is closed
// before the extraction. The block is kept for the rename: on a share the
// bytes the server holds at a name are what tells that it holds this file.
ImageBlock loadPictureInfo(const char* argument, const FileStatus& status,
                           FileSystem& fileSystem,
                           CacheMissListener* cacheMisses, PictureInfo& info,
                           std::string& out) {
  std::unique_ptr<InputFile> file;
  // FIFOs, sockets and devices are never opened: a FIFO would wait forever.
  if (status.kind == FileStatus::Kind::regular) {
    file = fileSystem.openForReading(argument, status.id);
  }
  if (!file) {
    appendAll(out, {"Error: Unable to open file ", argument, " for reading\n"});
    return nullptr;
  }
  ImageBlock image = allocateImage(status.size);
  if (!image) {
    appendAll(out, {"Error: Insufficient memory to read file of length ",
                    std::to_string(status.size), " bytes\n"});
    return nullptr;
  }
  const std::span<char> bytes(image.get(),
                              static_cast<std::size_t>(status.size));
  if (!file->readExactly(bytes, cacheMisses)) {
    appendAll(out, {"Error: Read failed on file ", argument, "\n"});
    return nullptr;
  }
  file.reset();
  if (!extractPictureInfo(bytes, argument, info, out)) return nullptr;
  return image;
}

// A file whose picture info was read, after its rename attempt.
struct ReadAndRenamed {
  PictureInfo info;
  StampRename rename;
  FileId file;

  [[nodiscard]] bool bearsStampName() const {
    return atNewPath(rename.outcome);
  }
  // The summary describes the file that was read: when another file holds
  // the new path, it stays with this one under its old name.
  [[nodiscard]] const char* commentPath(const char* argument) const {
    return rename.outcome == RenameOutcome::occupied ? argument
                                                     : rename.newPath.c_str();
  }
};

std::optional<ReadAndRenamed> readAndRename(const char* argument,
                                            FileSystem& fileSystem,
                                            FileProgress* progress,
                                            std::string& out) {
  const auto status = fileSystem.status(argument);
  if (!status) {
    appendAll(out, {"Error: Unable to find file ", argument, "\n"});
    return std::nullopt;
  }
  if (status->kind == FileStatus::Kind::directory) {
    appendAll(out, {"Error: ", argument, " is a directory, not a file.\n"});
    return std::nullopt;
  }
  const ArgumentPath parts = splitArgumentPath(argument);
  PictureInfo info;
  const ImageBlock image =
      loadPictureInfo(argument, *status, fileSystem, progress, info, out);
  if (!image) return std::nullopt;
  if (progress != nullptr) progress->beforeRename(status->id);
  const FileRead read{status->id,
                      {image.get(), static_cast<std::size_t>(status->size)}};
  StampRename rename = renameToStampName(argument, parts, info.captureTime,
                                         read, fileSystem, out);
  return ReadAndRenamed{std::move(info), std::move(rename), status->id};
}

// Tells the look-ahead and the comment writer what the per-file sequence of
// `names[index]` does.
class RunProgress final : public FileProgress {
 public:
  RunProgress(LookAhead& lookAhead, CommentWriter& commentWriter,
              std::size_t index)
      : lookAhead_(lookAhead), commentWriter_(commentWriter), index_(index) {}
  void onCacheMiss() override { lookAhead_.onCacheMiss(); }
  void onDoneWithFile() override { lookAhead_.doneWith(index_); }
  void beforeRename(const FileId& file) override {
    commentWriter_.waitForCommentOn(file);
  }

 private:
  LookAhead& lookAhead_;
  CommentWriter& commentWriter_;
  std::size_t index_;
};

}  // namespace

void appendUsage(std::string_view programName, std::string& out) {
  appendAll(out,
            {"\n"
             "Renames Olympus JPEG files with the date/time from the Olympus\n"
             "exposure data stored within the .jpg file, also sets the\n"
             "comment extended attribute with exposure data from the file\n\n"
             "Usage:\n",
             programName, " jpeg_file_name_list\n"});
}

bool processFile(const char* argument, FileSystem& fileSystem,
                 FileProgress* progress, CommentWriter& comments,
                 std::string& out, std::size_t commentsTogether) {
  const auto file = readAndRename(argument, fileSystem, progress, out);
  if (progress != nullptr) progress->onDoneWithFile();
  if (!file) return false;
  CommentWriter::Comment comment;
  buildCommentText(file->info, comment.text);
  comment.path = file->commentPath(argument);
  comment.file = file->file;
  comment.rename = file->rename.outcome;
  comment.groupSize = commentsTogether;
  comments.store(std::move(comment), out);
  return file->bearsStampName();
}

int runPicstamp(std::span<const char* const> arguments, FileSystem& fileSystem,
                Output& output) {
  std::string out;
  if (arguments.size() <= 1) {
    const char* name = arguments.empty() ? nullptr : arguments.front();
    appendUsage(name != nullptr ? name : "picstamp", out);
    output.write(out);
    return output.flush() ? 0 : 1;
  }
  int status = 0;
  const auto names = arguments.subspan(1);
  LookAhead lookAhead(names, fileSystem);
  CommentWriter commentWriter(fileSystem, output);
  for (std::size_t index = 0; index < names.size(); ++index) {
    // Each folder as its kind says; asked before the file's rename, which
    // then finds the kind known. The look-ahead starts at the first such
    // folder and runs on; the threads grow to the most any folder asks.
    const FileSystemKind kind = fileSystem.kindOf(names[index]);
    const ShareSettings settings = shareSettings(kind);
    if (kind.everyRequestWaitsRoundTrip) {
      lookAhead.start();
      commentWriter.start(settings.commentThreads);
    }
    RunProgress progress(lookAhead, commentWriter, index);
    if (!processFile(names[index], fileSystem, &progress, commentWriter, out,
                     settings.commentsTogether)) {
      status = 1;
    }
    commentWriter.write(out);
    out.clear();
  }
  commentWriter.finish();
  // A report that could not be written leaves the user unaware of it.
  return output.flush() ? status : 1;
}

}  // namespace picstamp
