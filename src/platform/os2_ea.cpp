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

int visitFea2List(std::span<const unsigned char> list,
                  const std::function<int(const Fea2Entry&)>& visit) {
  if (list.size() < fea2::listHeaderSize) return -1;
  const std::size_t cbList = readLe(list, 0, 4);
  if (cbList > list.size()) return -1;
  list = list.first(cbList);

  // The entry at `at`, and the offset of the next one (0 after the last);
  // false when it does not lie wholly inside the list.
  auto entryAt = [list](std::size_t at, Fea2Entry& entry, std::size_t& next) {
    if (list.size() - at < fea2::entryHeaderSize) return false;
    next = readLe(list, at, 4);
    const std::size_t cbName = list[at + 5];
    const std::size_t cbValue = readLe(list, at + 6, 2);
    const std::size_t nameAt = at + fea2::entryHeaderSize;
    const std::size_t valueAt = nameAt + cbName + 1;
    if (valueAt + cbValue > list.size() || list[nameAt + cbName] != 0 ||
        next > list.size() - at) {
      return false;
    }
    entry = {list[at + 4],
             {reinterpret_cast<const char*>(&list[nameAt]), cbName},
             list.subspan(valueAt, cbValue)};
    return true;
  };

  // All entries are checked before the first is visited, so that a bad list
  // sets nothing.
  Fea2Entry entry;
  std::size_t next = 0;
  for (std::size_t at = fea2::listHeaderSize;; at += next) {
    if (!entryAt(at, entry, next)) return -1;
    if (next == 0) break;
  }
  for (std::size_t at = fea2::listHeaderSize;; at += next) {
    entryAt(at, entry, next);
    if (const int answer = visit(entry); answer != 0 || next == 0) {
      return answer;
    }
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
