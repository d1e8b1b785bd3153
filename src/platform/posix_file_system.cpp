#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/direct_read.h"
#include "platform/rename_no_replace.h"
#include "platform/unsupported.h"

namespace picstamp {
namespace {

// cachestat(2) came with Linux 6.5; the C library may not know it yet.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recentlyEvicted;
};

// Should a name have become something else since its status was taken,
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and a FIFO
// or directory then fails the read. It does not affect regular files.
constexpr int readFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;

// Opens `path` for reading, past the client's cache where `pastCache`
// asks it; `pastCache` is cleared where the file cannot be read so. Linux's
// SMB client may refuse O_DIRECT (EINVAL) on a file for as long as it keeps
// it (seen under 6.1 and 6.12 for files first looked up while it
// reconnected to the server): there the file is read through the page
// cache, as anywhere else. -1 when not opened.
int openToRead(const char* path, bool& pastCache) {
  if (pastCache) {
    const int fd = ::open(path, readFlags | O_DIRECT);
    if (fd >= 0 || errno != EINVAL) return fd;
    pastCache = false;
  }
  return ::open(path, readFlags);
}

// Fills `buffer` from `fd`; false when the file ends earlier or the read
// fails. read() may return less than asked (signals, huge requests), so it
// goes on until the buffer is full or the file ends.
bool readFully(int fd, std::span<char> buffer) {
  while (!buffer.empty()) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

class Descriptor {
 public:
  /// With `closesInBackground`, the descriptor was a hint's, kept on NFS:
  /// it closes during the rename that follows (kept_descriptors.h).
  explicit Descriptor(int fd, KeptDescriptors* closesInBackground = nullptr)
      : fd_(fd), closesInBackground_(closesInBackground) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ < 0) return;
    if (closesInBackground_ != nullptr) {
      closesInBackground_->closeInBackground(fd_);
    } else {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  KeptDescriptors* closesInBackground_;
};

// "/proc/self/fd/N", NUL-terminated, without stdio's formatting code.
std::array<char, 32> procPath(int fd) {
  std::array<char, 32> path{};
  constexpr std::string_view prefix = "/proc/self/fd/";
  prefix.copy(path.data(), prefix.size());
  // Eleven characters hold any int; the NUL stays behind them.
  std::to_chars(path.data() + prefix.size(), path.data() + path.size() - 1, fd);
  return path;
}

// Whether the first `length` bytes of the file are all in the page cache;
// nothing when the kernel cannot tell (before Linux 6.5, or under valgrind).
std::optional<bool> allCached(int fd, std::uint64_t length,
                              PageCacheProbes& probes) {
  if (probes.withoutCachestat.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  const CachestatRange range{0, length};
  Cachestat cache{};
  if (::syscall(SYS_cachestat, fd, &range, &cache, 0) == 0) {
    return cache.cached * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) >=
           length;
  }
  if (errno == ENOSYS) {
    probes.withoutCachestat.store(true, std::memory_order_relaxed);
  }
  return std::nullopt;
}

// A status's kind from the mode's file type.
FileStatus::Kind kindOfMode(unsigned mode) {
  if (S_ISREG(mode)) return FileStatus::Kind::regular;
  if (S_ISDIR(mode)) return FileStatus::Kind::directory;
  return FileStatus::Kind::other;
}

// Whether the first `length` bytes of the file are all in the page cache,
// as a mapping of them shows (mincore(2)); nothing when the file cannot be
// mapped. Nothing of the mapping is touched, so a file that has shrunk
// meanwhile only shows its missing pages as not cached.
std::optional<bool> residentInMapping(int fd, std::uint64_t length) {
  if (length == 0) return true;
  const auto bytes = static_cast<std::size_t>(length);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::unique_ptr<unsigned char[]> pages(
      new (std::nothrow) unsigned char[(bytes + page - 1) / page]);
  if (!pages) return std::nullopt;
  void* const mapping = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  const bool known = ::mincore(mapping, bytes, pages.get()) == 0;
  ::munmap(mapping, bytes);
  if (!known) return std::nullopt;
  return std::all_of(pages.get(), pages.get() + (bytes + page - 1) / page,
                     [](unsigned char state) { return (state & 1U) != 0; });
}

}  // namespace

bool PageCacheProbes::mappedProbeDue() {
  if (filesToMappedProbe_ > 0) {
    --filesToMappedProbe_;
    return false;
  }
  return true;
}

void PageCacheProbes::mappedProbeShowed(bool cached) {
  mappedProbeGap_ = cached ? std::min(mappedProbeGap_ * 2, farthestMappedProbes)
                           : nearestMappedProbes;
  filesToMappedProbe_ = mappedProbeGap_ - 1;
}

template <typename Item>
void ReadsAndHints::remove(Item*& head, Item& item) {
  Item** link = &head;
  while (*link != &item) link = &(*link)->next_;
  *link = item.next_;
}

ReadsAndHints::Reading::Reading(ReadsAndHints& all, int fd)
    : all_(all), fd_(fd) {
  std::unique_lock lock(all_.mutex_);
  next_ = all_.readings_;
  all_.readings_ = this;
  if (all_.hintOpens_ == nullptr) return;  // no system call on the usual path
  const bool known = identify(*this);
  all_.hintOpened_.wait(lock, [&] {
    for (const HintOpen* hint = all_.hintOpens_; hint != nullptr;
         hint = hint->next_) {
      if (!known || hint->file_ == file_) return false;
    }
    return true;
  });
}

ReadsAndHints::Reading::~Reading() {
  const std::lock_guard lock(all_.mutex_);
  remove(all_.readings_, *this);
}

ReadsAndHints::HintOpen::HintOpen(ReadsAndHints& all, const FileId& file)
    : all_(all), file_(file) {
  const std::lock_guard lock(all_.mutex_);
  for (Reading* reading = all_.readings_; reading != nullptr;
       reading = reading->next_) {
    if (!identify(*reading) || reading->file_ == file_) return;
  }
  next_ = all_.hintOpens_;
  all_.hintOpens_ = this;
  allowed_ = true;
}

ReadsAndHints::HintOpen::~HintOpen() {
  if (!allowed_) return;
  {
    const std::lock_guard lock(all_.mutex_);
    remove(all_.hintOpens_, *this);
  }
  all_.hintOpened_.notify_all();
}

bool ReadsAndHints::identify(Reading& reading) {
  struct stat st {};
  if (!reading.file_ && ::fstat(reading.fd_, &st) == 0) {
    reading.file_ = FileId{st.st_dev, st.st_ino};
  }
  return reading.file_.has_value();
}

namespace {

class PosixInputFile final : public InputFile {
 public:
  /// `mayMap` tells whether the file may be mapped to probe the page
  /// cache: not where a mapping may ask the server. With `pastCache`, `fd`
  /// was opened with O_DIRECT.
  PosixInputFile(int fd, PageCacheProbes& probes, ReadsAndHints& readsAndHints,
                 bool mayMap, KeptDescriptors* closesInBackground = nullptr,
                 bool pastCache = false)
      : fd_(fd, closesInBackground),
        probes_(probes),
        reading_(std::in_place, readsAndHints, fd),
        mayMap_(mayMap),
        pastCache_(pastCache) {}
  PosixInputFile(const PosixInputFile&) = delete;
  PosixInputFile& operator=(const PosixInputFile&) = delete;
  // The reading ends first: until then a hint may identify the file by the
  // descriptor.
  ~PosixInputFile() override { reading_.reset(); }

  bool readExactly(std::span<char> buffer,
                   CacheMissListener* listener) override {
    if (pastCache_) {
      // Every byte waits for the server.
      if (listener != nullptr && !buffer.empty()) listener->onCacheMiss();
      return readExactlyPastCache(fd_.get(), buffer);
    }
    if (listener != nullptr && !buffer.empty() && !probeCache(buffer)) {
      listener->onCacheMiss();
    }
    return readFully(fd_.get(), buffer);
  }

 private:
  // Whether the page cache holds the next `buffer.size()` bytes (true when
  // nothing can tell). Where RWF_NOWAIT reads work the probe is that read
  // itself: it takes what the cache holds, and `buffer` shrinks to the rest.
  // Elsewhere (tmpfs, FUSE) cachestat(2) is asked instead.
  bool probeCache(std::span<char>& buffer) {
    if (!probes_.nowaitRefused.load(std::memory_order_relaxed)) {
      iovec vector{buffer.data(), buffer.size()};
      const ssize_t got = ::preadv2(fd_.get(), &vector, 1, -1, RWF_NOWAIT);
      if (got == 0) return true;  // the file ends early; the read says so
      if (got > 0) {
        buffer = buffer.subspan(static_cast<std::size_t>(got));
        return buffer.empty();
      }
      if (errno == EAGAIN) return false;
      if (!isUnsupported(errno)) {
        return true;
      }
      probes_.nowaitRefused.store(true, std::memory_order_relaxed);
    }
    if (const auto cached = allCached(fd_.get(), buffer.size(), probes_)) {
      return *cached;
    }
    if (!probes_.withoutCachestat.load(std::memory_order_relaxed) || !mayMap_ ||
        !probes_.mappedProbeDue()) {
      return true;
    }
    const bool cached =
        residentInMapping(fd_.get(), buffer.size()).value_or(true);
    probes_.mappedProbeShowed(cached);
    return cached;
  }

  Descriptor fd_;
  PageCacheProbes& probes_;
  std::optional<ReadsAndHints::Reading> reading_;
  bool mayMap_;
  bool pastCache_;
};

// A file that a hint read whole from the server (kept_descriptors.h).
class KeptBytesFile final : public InputFile {
 public:
  KeptBytesFile(std::vector<char> bytes, const char* path)
      : bytes_(std::move(bytes)), path_(path) {}

  bool readExactly(std::span<char> buffer,
                   CacheMissListener* /*listener*/) override {
    if (buffer.size() == bytes_.size()) {
      std::copy(bytes_.begin(), bytes_.end(), buffer.begin());
      return true;
    }
    // The file has grown or shrunk since its hint: read it again.
    bool pastCache = true;
    const Descriptor file(openToRead(path_.c_str(), pastCache));
    return file.get() >= 0 &&
           (pastCache ? readExactlyPastCache(file.get(), buffer)
                      : readFully(file.get(), buffer));
  }

 private:
  std::vector<char> bytes_;
  std::string path_;
};

}  // namespace

std::optional<FileStatus> PosixFileSystem::status(const char* path) {
  if (missing_.statx.load(std::memory_order_relaxed)) return plainStatus(path);
  // Only what picstamp uses is asked for: an NFS client then answers from
  // the attributes it holds instead of asking the server for an access time
  // that a hint's read made stale (a round trip per picture).
  struct statx st {};
  // stat(2) mounts no automount point on the way; neither does this. The
  // call itself, not the C library's statx(), which would try it again for
  // every file on a kernel without it before its own fallback.
  if (::syscall(SYS_statx, AT_FDCWD, path, AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_SIZE | STATX_INO, &st) != 0) {
    if (errno != ENOSYS) return std::nullopt;
    missing_.statx.store(true, std::memory_order_relaxed);
    return plainStatus(path);
  }
  FileStatus status;
  status.size = static_cast<std::int64_t>(st.stx_size);
  status.id = {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
  status.kind = kindOfMode(st.stx_mode);
  return status;
}

std::optional<FileStatus> PosixFileSystem::plainStatus(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  FileStatus status;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.id = {st.st_dev, st.st_ino};
  status.kind = kindOfMode(st.st_mode);
  return status;
}

std::optional<FileId> PosixFileSystem::identity(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::unique_ptr<InputFile> PosixFileSystem::openForReading(const char* path,
                                                           const FileId& file) {
  const FileSystemKind kind = kindOf(path);
  // Only hints of such kinds keep anything.
  if (kind.readsPastClientCache) {
    if (auto bytes = kept_.takeBytes(path, file)) {
      return std::make_unique<KeptBytesFile>(std::move(*bytes), path);
    }
  }
  const bool mayMap = !kind.mappingMayAskServer;
  if (kind.hintsKeepDescriptors) {
    if (const int kept = kept_.take(path, file); kept >= 0) {
      return std::make_unique<PosixInputFile>(kept, probes_, readsAndHints_,
                                              mayMap, &kept_);
    }
  }
  // (A second status query here, against a name that became something
  // else, would cost more than the rest of the work on a small picture.)
  bool pastCache = kind.readsPastClientCache;
  const int fd = openToRead(path, pastCache);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixInputFile>(fd, probes_, readsAndHints_, mayMap,
                                          nullptr, pastCache);
}

Prefetch PosixFileSystem::prefetch(const char* path, std::int64_t maxBytes) {
  // Until the hint has kept or closed all it opened, which it has once it
  // returns, a removal of the name waits: on NFS a removed name whose file
  // is open becomes `.nfs…`. Pending from before anything is asked.
  KeptDescriptors::PendingHint pending(kept_, path);
  const FileSystemKind kind = kindOf(path);
  if (kind.readsPastClientCache) return hintPastCache(path, maxBytes, pending);
  if (kind.hintsKeepDescriptors) return hint(path, maxBytes, &pending);
  pending.letGo();
  return hint(path, maxBytes, nullptr);
}

Prefetch PosixFileSystem::hintPastCache(const char* path, std::int64_t maxBytes,
                                        KeptDescriptors::PendingHint& pending) {
  // Opened as hint() opens, by an O_PATH descriptor first, but read here,
  // whole, from the server.
  const Descriptor name(::open(path, O_PATH | O_CLOEXEC));
  struct stat st {};
  if (name.get() < 0 || ::fstat(name.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > maxBytes) {
    return {};
  }
  const FileId id{st.st_dev, st.st_ino};
  const Descriptor file(openToHintWith(name.get(), id, O_DIRECT));
  if (file.get() < 0) return {};
  std::vector<char> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::exception&) {
    return {};  // picstamp reads the file by name when it gets to it
  }
  if (!readExactlyPastCache(file.get(), bytes)) return {};
  pending.keepBytes(id, std::move(bytes));
  return {Prefetch::Outcome::started, st.st_size};
}

Prefetch PosixFileSystem::hint(const char* path, std::int64_t maxBytes,
                               KeptDescriptors::PendingHint* pending) {
  // An O_PATH descriptor opens nothing: no FIFO's writer is released and no
  // device is touched. Only once it is known to name a regular file is that
  // same file opened for reading, through /proc, so the name cannot have
  // changed in between.
  const Descriptor name(::open(path, O_PATH | O_CLOEXEC));
  struct stat st {};
  if (name.get() < 0 || ::fstat(name.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      maxBytes <= 0) {
    return {};
  }
  const FileId id{st.st_dev, st.st_ino};
  bool keep = pending != nullptr;
  Descriptor file(openToHint(name.get(), id, keep));
  if (file.get() < 0) return {};

  const std::int64_t bytes = std::min<std::int64_t>(st.st_size, maxBytes);
  Prefetch hint{Prefetch::Outcome::cached, bytes};
  std::optional<bool> cached =
      allCached(file.get(), static_cast<std::uint64_t>(bytes), probes_);
  if (!cached && !kindOf(path).mappingMayAskServer) {
    cached = residentInMapping(file.get(), static_cast<std::uint64_t>(bytes));
  }
  if (!cached.value_or(false)) {
    // Reads ahead in the kernel; the access time is not touched.
    if (::posix_fadvise(file.get(), 0, bytes, POSIX_FADV_WILLNEED) != 0) {
      return {};
    }
    hint.outcome = Prefetch::Outcome::started;
  }
  if (keep) pending->keep(id, file.release());
  return hint;
}

int PosixFileSystem::openToHintWith(int name, const FileId& file, int flags) {
  const ReadsAndHints::HintOpen hintOpen(readsAndHints_, file);
  return hintOpen.allowed() ? ::open(procPath(name).data(), readFlags | flags)
                            : -1;
}

int PosixFileSystem::openToHint(int name, const FileId& file, bool& keep) {
  const auto open = [&](int flags) {
    return openToHintWith(name, file, flags);
  };
  // O_DIRECT asks an NFS server for no delegation (kept_descriptors.h); once
  // it is cleared, reads go through the page cache as usual. Where it is
  // refused, the hint keeps nothing.
  int fd = keep ? open(O_DIRECT) : -1;
  if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    keep = false;
    fd = open(0);
  }
  return fd;
}

FileSystemKind PosixFileSystem::kindOf(const char* path) {
  return kinds_.of(kindCalls_, path);
}

void runTogether(std::size_t count,
                 const std::function<void(std::size_t)>& task) {
  std::vector<std::thread> helpers;
  std::size_t next = 1;  // task 0 runs on this thread
  try {
    helpers.reserve(count);
    for (; next < count; ++next) helpers.emplace_back(std::cref(task), next);
  } catch (const std::exception&) {
    // No thread to spare: the rest run here, one after the other.
  }
  if (count > 0) task(0);
  for (; next < count; ++next) task(next);
  for (std::thread& helper : helpers) helper.join();
}

void PosixFileSystem::prefetchTogether(std::span<const char* const> paths,
                                       std::int64_t maxBytes,
                                       std::span<Prefetch> hints) {
  // A share's client sends what several threads ask at once in one round
  // trip; one thread alone would wait for each hint's own.
  runTogether(paths.size(),
              [&](std::size_t i) { hints[i] = prefetch(paths[i], maxBytes); });
}

RenameResult PosixFileSystem::renameNoReplace(const char* from, const char* to,
                                              const FileRead& read) {
  return renameWithoutReplacing(
      calls_, kindOf(from), from, to, read, [&] { kept_.releasePath(from); },
      &missing_);
}

int PosixFileSystem::setAttribute(const char* path, std::string_view name,
                                  std::span<const unsigned char> value) {
  // Samba keeps an OS/2 extended attribute NAME as user.NAME.
  const std::string userName = std::string("user.").append(name);
  return ::setxattr(path, userName.c_str(), value.data(), value.size(), 0) == 0
             ? 0
             : errno;
}

}  // namespace picstamp
