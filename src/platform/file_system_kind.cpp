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
  if (entry != byDirectory_.end()) {
    // Another thread may be asking the system about it right now.
    answered_.wait(lock, [&] { return entry->second.has_value(); });
    return *entry->second;
  }
  // Marked as being asked, and asked without the lock: a folder whose query
  // waits a round trip (or hangs with its mount) holds up no other folder.
  entry = byDirectory_.emplace(directory, std::nullopt).first;
  lock.unlock();
  const char* name = entry->first.c_str();
  const std::uint32_t type = calls.fileSystemType(name);
  const FileSystemKind kind = fileSystemKind(
      type, kindDependsOnMount(type) && calls.inDesktopSmbShare(name));
  lock.lock();
  entry->second = kind;
  answered_.notify_all();
  return kind;
}

const FileSystemKinds::Calls& systemKindCalls() {
  static constexpr FileSystemKinds::Calls calls{
      [](const char* directory) -> std::uint32_t {
        struct statfs st {};
        return ::statfs(directory, &st) == 0
                   ? static_cast<std::uint32_t>(st.f_type)
                   : 0;
      },
      [](const char* directory) { return inDesktopSmbShare(directory); },
  };
  return calls;
}

}  // namespace picstamp
