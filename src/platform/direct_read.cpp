#include "platform/direct_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace picstamp {

bool readPastCache(int fd,
                   const std::function<bool(std::span<const char>)>& take) {
  // 256 KiB: a 60 KB picture in one request, a 3 MB one in twelve.
  constexpr std::size_t chunk = std::size_t{1} << 18;
  const std::unique_ptr<char, void (*)(void*)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, chunk)), std::free);
  if (!buffer) return false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!take({buffer.get(), static_cast<std::size_t>(got)})) return true;
  }
}

bool readExactlyPastCache(int fd, std::span<char> into) {
  if (into.empty()) return true;
  std::size_t filled = 0;
  // Stops as soon as `into` is full: a read at the end would cost a share
  // another round trip.
  return readPastCache(fd,
                       [&](std::span<const char> piece) {
                         const std::size_t size =
                             std::min(piece.size(), into.size() - filled);
                         std::memcpy(into.data() + filled, piece.data(), size);
                         filled += size;
                         return filled < into.size();
                       }) &&
         filled == into.size();
}

}  // namespace picstamp
