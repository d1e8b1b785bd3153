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
  // Held across the queries, so that no folder is ever asked twice.
  const std::lock_guard lock(mutex_);
  if (const auto known = byDirectory_.find(directory);
      known != byDirectory_.end()) {
    return known->second;
  }
  const std::string name(directory);
  const long type = calls.fileSystemType(name.c_str());
  const FileSystemKind kind = fileSystemKind(
      type, kindDependsOnMount(type) && calls.inDesktopSmbShare(name.c_str()));
  byDirectory_.emplace(name, kind);
  return kind;
}

const FileSystemKinds::Calls& systemKindCalls() {
  static constexpr FileSystemKinds::Calls calls{
      [](const char* directory) -> long {
        struct statfs st {};
        return ::statfs(directory, &st) == 0 ? static_cast<long>(st.f_type) : 0;
      },
      [](const char* directory) { return inDesktopSmbShare(directory); },
  };
  return calls;
}

}  // namespace picstamp
