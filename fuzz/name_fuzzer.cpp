// Any argument text and capture time: the split and the new path must keep
// the file in its own directory and carry its extension over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "stamp_name.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 6) return 0;
  std::tm time{};
  time.tm_year = 70 + data[0] % 69;
  time.tm_mon = data[1] % 12;
  time.tm_mday = 1 + data[2] % 31;
  time.tm_hour = data[3] % 24;
  time.tm_min = data[4] % 60;
  time.tm_sec = data[5] % 60;
  // An argument is a NUL-terminated text: it ends at the first NUL.
  const std::string argument(reinterpret_cast<const char*>(data + 6), size - 6);
  const std::string_view text(argument.c_str());

  const picstamp::ArgumentPath parts = picstamp::splitArgumentPath(text);
  check(std::string(parts.directoryPrefix) + std::string(parts.fileNamePart) ==
        text);
  check(parts.directoryPrefix.empty() || parts.directoryPrefix.ends_with('/'));
  check(parts.fileNamePart.find('/') == std::string_view::npos);
  check(parts.fileNamePart.ends_with(parts.extension));
  check(parts.extension.empty() ||
        (parts.extension.front() == '.' && parts.extension.rfind('.') == 0));

  const std::string newPath = picstamp::buildNewPath(parts, time);
  check(newPath.starts_with(parts.directoryPrefix));
  check(newPath.ends_with(parts.extension));
  const std::string_view newName =
      std::string_view(newPath).substr(parts.directoryPrefix.size());
  check(newName.find('/') == std::string_view::npos);
  check(newName.size() == parts.extension.size() + 17 + (time.tm_year >= 100) +
                              parts.fileNamePart.starts_with('t'));
  return 0;
}
