// An in-memory FileSystem, for driving the logic above the OS in tests.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/os2_ea.h"

namespace picstamp::test {

class FakeFileSystem final : public FileSystem {
 public:
  struct Entry {
    FileStatus::Kind kind = FileStatus::Kind::regular;
    std::string content;
    std::uint64_t inode = 0;
    std::map<std::string, std::string> attributes;
    /// Bytes the file loses between its status query and the read.
    std::size_t shrinksBy = 0;
  };

  Entry& add(const std::string& path, std::string content = {},
             FileStatus::Kind kind = FileStatus::Kind::regular) {
    Entry& entry = entries[path];
    entry = Entry{kind, std::move(content), ++lastInode, {}, 0};
    return entry;
  }

  std::optional<FileStatus> status(const char* path) override {
    const auto it = entries.find(path);
    if (it == entries.end()) return std::nullopt;
    return FileStatus{it->second.kind,
                      static_cast<std::int64_t>(it->second.content.size())};
  }

  std::optional<FileId> identity(const char* path) override {
    const auto it = entries.find(path);
    if (it == entries.end()) return std::nullopt;
    return FileId{1, it->second.inode};
  }

  std::unique_ptr<InputFile> openForReading(const char* path) override {
    opened.emplace_back(path);
    const auto it = entries.find(path);
    if (it == entries.end() || it->second.kind != FileStatus::Kind::regular ||
        unreadable.contains(path)) {
      return nullptr;
    }
    const Entry& entry = it->second;
    return std::make_unique<File>(
        entry.content.substr(0, entry.content.size() - entry.shrinksBy));
  }

  int renameNoReplace(const char* from, const char* to) override {
    if (renameError != 0) return renameError;
    if (entries.contains(to)) return EEXIST;
    auto node = entries.extract(from);
    if (node.empty()) return ENOENT;
    node.key() = to;
    entries.insert(std::move(node));
    return 0;
  }

  int setPathInfo(const char* path,
                  std::span<const unsigned char> fea2List) override {
    ++setPathInfoCalls;
    const auto it = entries.find(path);
    if (it == entries.end()) return 2;
    auto& attributes = it->second.attributes;
    const int result = visitFea2List(fea2List, [&](const Fea2Entry& entry) {
      attributes[std::string(entry.name)] =
          std::string(entry.value.begin(), entry.value.end());
      return 0;
    });
    return result < 0 ? os2EaListInconsistent : result;
  }

  std::map<std::string, Entry> entries;
  std::set<std::string> unreadable;
  std::vector<std::string> opened;
  int renameError = 0;
  int setPathInfoCalls = 0;

 private:
  class File final : public InputFile {
   public:
    explicit File(std::string content) : content_(std::move(content)) {}
    bool readExactly(std::span<char> buffer) override {
      if (buffer.size() > content_.size()) return false;
      content_.copy(buffer.data(), buffer.size());
      return true;
    }

   private:
    std::string content_;
  };

  std::uint64_t lastInode = 0;
};

}  // namespace picstamp::test
