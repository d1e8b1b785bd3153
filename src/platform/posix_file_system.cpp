#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os2_ea.h"
#include "platform/rename_no_replace.h"

namespace picstamp {
namespace {

class PosixInputFile final : public InputFile {
 public:
  explicit PosixInputFile(int fd) : fd_(fd) {}
  PosixInputFile(const PosixInputFile&) = delete;
  PosixInputFile& operator=(const PosixInputFile&) = delete;
  ~PosixInputFile() override { ::close(fd_); }

  bool readExactly(std::span<char> buffer) override {
    // read() may return less than asked (signals, huge requests), so go on
    // until the buffer is full or the file ends.
    while (!buffer.empty()) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<FileStatus> PosixFileSystem::status(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  FileStatus status;
  status.size = st.st_size;
  if (S_ISREG(st.st_mode)) {
    status.kind = FileStatus::Kind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.kind = FileStatus::Kind::directory;
  }
  return status;
}

std::optional<FileId> PosixFileSystem::identity(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::unique_ptr<InputFile> PosixFileSystem::openForReading(const char* path) {
  // Should the name have become something else since its status was taken,
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and a
  // FIFO or directory then fails the read. It does not affect regular files.
  // (A second status query here would cost more than the rest of the work
  // on a small picture.)
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixInputFile>(fd);
}

int PosixFileSystem::renameNoReplace(const char* from, const char* to) {
  return renameWithoutReplacing(systemRenameCalls(), from, to);
}

int PosixFileSystem::setPathInfo(const char* path,
                                 std::span<const unsigned char> fea2List) {
  std::string name;
  const int result = visitFea2List(fea2List, [&](const Fea2Entry& entry) {
    // Samba keeps an OS/2 extended attribute NAME as user.NAME.
    name.assign("user.").append(entry.name);
    return ::setxattr(path, name.c_str(), entry.value.data(),
                      entry.value.size(), 0) == 0
               ? 0
               : os2ErrorFromErrno(errno);
  });
  return result < 0 ? os2EaListInconsistent : result;
}

}  // namespace picstamp
