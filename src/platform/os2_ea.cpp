#include "platform/os2_ea.h"

#include <cerrno>

namespace picstamp {
namespace {

std::uint32_t readLe(std::span<const unsigned char> bytes, std::size_t offset,
                     std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | bytes[offset + i];
  }
  return value;
}

}  // namespace

std::optional<std::vector<Fea2Entry>> parseFea2List(
    std::span<const unsigned char> list) {
  if (list.size() < fea2::listHeaderSize) return std::nullopt;
  const std::size_t cbList = readLe(list, 0, 4);
  if (cbList > list.size()) return std::nullopt;
  list = list.first(cbList);

  std::vector<Fea2Entry> entries;
  std::size_t at = fea2::listHeaderSize;
  for (;;) {
    if (list.size() - at < fea2::entryHeaderSize) return std::nullopt;
    const std::size_t next = readLe(list, at, 4);
    const std::size_t cbName = list[at + 5];
    const std::size_t cbValue = readLe(list, at + 6, 2);
    const std::size_t nameAt = at + fea2::entryHeaderSize;
    const std::size_t valueAt = nameAt + cbName + 1;
    if (valueAt + cbValue > list.size() || list[nameAt + cbName] != 0) {
      return std::nullopt;
    }
    entries.push_back({list[at + 4],
                       {reinterpret_cast<const char*>(&list[nameAt]), cbName},
                       list.subspan(valueAt, cbValue)});
    if (next == 0) return entries;
    if (next > list.size() - at) return std::nullopt;
    at += next;
  }
}

int os2ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return 2;   // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;   // ERROR_ACCESS_DENIED
    case ENOMEM: return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EROFS: return 19;  // ERROR_WRITE_PROTECT
    case ENOSPC:
    case EDQUOT: return 112;        // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case E2BIG:
    case ERANGE: return os2EaListInconsistent;
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOTSUP: return 282;  // ERROR_EAS_NOT_SUPPORTED
    default: return 31;        // ERROR_GEN_FAILURE
  }
}

}  // namespace picstamp
