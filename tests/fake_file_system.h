// An in-memory FileSystem, for driving the logic above the OS in tests.
// Safe to call from the run's other threads too (the look-ahead's, the
// comment writer's); tests read its fields once the run is over.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace picstamp::test {

class FakeFileSystem final : public FileSystem {
 public:
  /// How names are told apart: exactly, or (as a server that ignores case
  /// does) without regard to the case of ASCII letters.
  struct NameOrder {
    bool ignoreCase = false;
    bool operator()(std::string_view a, std::string_view b) const {
      if (!ignoreCase) return a < b;
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) <
                   std::tolower(static_cast<unsigned char>(y));
          });
    }
  };

  explicit FakeFileSystem(bool ignoreCase = false)
      : entries(NameOrder{ignoreCase}) {}

  struct Entry {
    FileStatus::Kind kind = FileStatus::Kind::regular;
    std::string content;
    std::uint64_t inode = 0;
    std::map<std::string, std::string> attributes{};
    /// Bytes the file loses between its status query and the read.
    std::size_t shrinksBy = 0;
    /// Whether its data is in the page cache; a read or a prefetch puts it
    /// there.
    bool cached = true;
  };

  Entry& add(const std::string& path, std::string content = {},
             FileStatus::Kind type = FileStatus::Kind::regular) {
    Entry& entry = entries[path];
    entry = Entry{
        .kind = type, .content = std::move(content), .inode = ++lastInode};
    return entry;
  }

  std::optional<FileStatus> status(const char* path) override {
    // Set before the run and never changed during it, so read unlocked.
    if (const auto hook = beforeStatusOf.find(path);
        hook != beforeStatusOf.end()) {
      hook->second();
    }
    const std::lock_guard lock(mutex_);
    const auto it = entries.find(path);
    if (it == entries.end()) return std::nullopt;
    return FileStatus{it->second.kind,
                      static_cast<std::int64_t>(it->second.content.size()),
                      FileId{1, it->second.inode}};
  }

  std::optional<FileId> identity(const char* path) override {
    const std::lock_guard lock(mutex_);
    const auto it = entries.find(path);
    if (it == entries.end()) return std::nullopt;
    return FileId{1, it->second.inode};
  }

  std::unique_ptr<InputFile> openForReading(const char* path,
                                            const FileId& /*file*/) override {
    const std::lock_guard lock(mutex_);
    opened.emplace_back(path);
    const auto it = entries.find(path);
    if (it == entries.end() || it->second.kind != FileStatus::Kind::regular ||
        unreadable.contains(path)) {
      return nullptr;
    }
    const Entry& entry = it->second;
    return std::make_unique<File>(
        *this, path,
        entry.content.substr(0, entry.content.size() - entry.shrinksBy));
  }

  Prefetch prefetch(const char* path, std::int64_t maxBytes) override {
    if (duringPrefetch) duringPrefetch(path);
    const std::lock_guard lock(mutex_);
    prefetched.emplace_back(path);
    prefetchLimits.push_back(maxBytes);
    const auto it = entries.find(path);
    if (it == entries.end() || it->second.kind != FileStatus::Kind::regular) {
      return {};
    }
    Entry& entry = it->second;
    const auto bytes =
        std::min(static_cast<std::int64_t>(entry.content.size()), maxBytes);
    const bool wasCached = entry.cached;
    entry.cached = true;
    return {wasCached ? Prefetch::Outcome::cached : Prefetch::Outcome::started,
            bytes};
  }

  FileSystemKind kindOf(const char* path) override {
    const std::lock_guard lock(mutex_);
    const auto folder = kindOfFolder.find(directoryOf(path));
    return folder != kindOfFolder.end() ? folder->second : kind;
  }

  void prefetchTogether(std::span<const char* const> paths,
                        std::int64_t maxBytes,
                        std::span<Prefetch> hints) override {
    {
      const std::lock_guard lock(mutex_);
      batches.push_back(paths.size());
    }
    FileSystem::prefetchTogether(paths, maxBytes, hints);
  }

  /// Renames as a local disk does; a failure set below changes nothing.
  RenameResult renameNoReplace(const char* from, const char* to,
                               const FileRead& /*read*/) override {
    const std::lock_guard lock(mutex_);
    ++renameCalls;
    const auto refused = renameErrorFor.find(from);
    const int error =
        refused != renameErrorFor.end() ? refused->second : renameError;
    if (error != 0) return {RenameOutcome::failed, error};
    if (!renameRefusal.empty())
      return {RenameOutcome::failed, 0, renameRefusal};
    const auto source = entries.find(from);
    if (source == entries.end()) return {RenameOutcome::failed, ENOENT};
    const auto target = entries.find(to);
    if (target == source) {
      // One entry that both texts reach, on a server that ignores case.
      return std::string_view(from) == to
                 ? RenameResult{RenameOutcome::alreadyNamed, 0}
                 : RenameResult{RenameOutcome::failed, EEXIST};
    }
    if (target == entries.end()) {
      move(from, to);
      return {RenameOutcome::renamed, 0};
    }
    if (source->second.inode != target->second.inode) {
      return {RenameOutcome::occupied, EEXIST};
    }
    // Two names of one file: the old one goes.
    entries.erase(source);
    return {RenameOutcome::renamed, 0};
  }

  /// Gives the file at `path` the second name `other`.
  void link(const std::string& path, const std::string& other) {
    entries[other] = entries.at(path);
  }

  /// Removes the name `path`, while the run's other threads may be calling.
  void erase(const std::string& path) {
    const std::lock_guard lock(mutex_);
    entries.erase(path);
  }
  int renameCallsSoFar() {
    const std::lock_guard lock(mutex_);
    return renameCalls;
  }

  /// The names hinted so far, while the look-ahead's thread may still run.
  std::vector<std::string> prefetchedSoFar() {
    const std::lock_guard lock(mutex_);
    return prefetched;
  }
  std::vector<std::size_t> batchesSoFar() {
    const std::lock_guard lock(mutex_);
    return batches;
  }

  int setAttribute(const char* path, std::string_view name,
                   std::span<const unsigned char> value) override {
    if (beforeSetAttribute) beforeSetAttribute(path);
    const std::lock_guard lock(mutex_);
    ++setAttributeCalls;
    const auto it = entries.find(path);
    if (it == entries.end()) return ENOENT;
    if (attributeError != 0) return attributeError;
    it->second.attributes[std::string(name)] =
        std::string(value.begin(), value.end());
    return 0;
  }

  std::map<std::string, Entry, NameOrder> entries;
  std::set<std::string> unreadable;
  std::vector<std::string> opened;
  std::vector<std::string> prefetched;       // every name hinted, in order
  std::vector<std::int64_t> prefetchLimits;  // the bytes each hint allowed
  std::vector<std::size_t> batches;  // the sizes of the hints made together
  FileSystemKind kind = localDisk;   // every folder's but those below
  std::map<std::string, FileSystemKind, std::less<>> kindOfFolder;
  std::function<void(const char*)> duringPrefetch;      // called by each hint
  std::function<void(const char*)> beforeSetAttribute;  // and each attribute
  // Called by each status query of the file it is set for, before the answer.
  std::map<std::string, std::function<void()>> beforeStatusOf;
  int renameError = 0;
  std::string_view renameRefusal;  // every rename's, as a file system's kind
  std::map<std::string, int> renameErrorFor;  // by old name, before the above
  int attributeError = 0;  // what every attribute of an existing file answers
  int renameCalls = 0;
  int setAttributeCalls = 0;
  int missesReported = 0;  // reads that told a listener of a cache miss

 private:
  class File final : public InputFile {
   public:
    File(FakeFileSystem& fileSystem, std::string path, std::string content)
        : fileSystem_(fileSystem),
          path_(std::move(path)),
          content_(std::move(content)) {}
    bool readExactly(std::span<char> buffer,
                     CacheMissListener* listener) override {
      if (!buffer.empty() && fileSystem_.bringIntoCache(path_) &&
          listener != nullptr) {
        ++fileSystem_.missesReported;
        listener->onCacheMiss();
      }
      if (buffer.size() > content_.size()) return false;
      content_.copy(buffer.data(), buffer.size());
      return true;
    }

   private:
    FakeFileSystem& fileSystem_;
    std::string path_;
    std::string content_;
  };

  int move(const char* from, const char* to) {
    auto node = entries.extract(from);
    if (node.empty()) return ENOENT;
    node.key() = to;
    entries.insert(std::move(node));
    return 0;
  }

  // True when the file `path` names was not in the page cache.
  bool bringIntoCache(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto it = entries.find(path);
    if (it == entries.end()) return false;
    return !std::exchange(it->second.cached, true);
  }

  std::uint64_t lastInode = 0;
  std::mutex mutex_;
};

}  // namespace picstamp::test
