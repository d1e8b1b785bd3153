#include "platform/file_system_kind.h"

#include <sys/vfs.h>

#include "platform/desktop_share.h"

namespace picstamp {

std::string_view directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileSystemKind FileSystemKinds::of(const Calls& calls, std::string_view path) {
  const std::string_view directory = directoryOf(path);
  std::unique_lock lock(mutex_);
  auto entry = byDirectory_.find(directory);
  // Another thread may be asking the system about it right now; if that
  // query fails, the entry goes and this thread asks in turn.
  while (entry != byDirectory_.end() && !entry->second) {
    answered_.wait(lock);
    entry = byDirectory_.find(directory);
  }
  if (entry != byDirectory_.end()) return *entry->second;
  // Marked as being asked, and asked without the lock: a folder whose query
  // waits a round trip (or hangs with its mount) holds up no other folder.
  entry = byDirectory_.emplace(directory, std::nullopt).first;
  lock.unlock();
  const char* name = entry->first.c_str();
  const std::uint32_t type = calls.fileSystemType(name);
  const bool byMount = kindDependsOnMount(type);
  const bool inDesktopShare = byMount && calls.inDesktopSmbShare(name);
  const FileSystemKind kind = fileSystemKind(
      type, inDesktopShare, byMount && !inDesktopShare && calls.onSshfs(name));
  lock.lock();
  // A kind that could not be learned holds for this file only: the next
  // file of the folder asks again.
  if (type == unknownFileSystemType) {
    byDirectory_.erase(entry);
  } else {
    entry->second = kind;
  }
  answered_.notify_all();
  return kind;
}

const FileSystemKinds::Calls& systemKindCalls() {
  static constexpr FileSystemKinds::Calls calls{
      [](const char* directory) -> std::uint32_t {
        struct statfs st {};
        return ::statfs(directory, &st) == 0
                   ? static_cast<std::uint32_t>(st.f_type)
                   : unknownFileSystemType;
      },
      [](const char* directory) { return inDesktopSmbShare(directory); },
      [](const char* directory) { return onSshfs(directory); },
  };
  return calls;
}

}  // namespace picstamp
