/*
 * Drops files from the page cache through posix_fadvise and asks through mincore whether a single
 * page of a file is resident, so that tests can set up cache misses and watch hints take effect. A
 * drop is confirmed by the same probe, at offset 0, and soonInPageCache repeats that probe every
 * millisecond until its deadline.
 */
#include "page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "environment.h"

namespace picstamp::test {

void dropOrSkip(const std::filesystem::path& path) {
  if (dropFromPageCache(path)) return;
  skipUnlessRequired("no scratch place here keeps its files on a disk: " +
                     path.parent_path().string());
}

bool dropFromPageCache(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel does not drop dirty pages, so a file just written must reach the disk first or it
  // would stay cached.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return !inPageCache(path);
}

bool kernelHasCachestat() {
  // Asked of no file: EBADF where the call exists.
  return syscall(451, -1, nullptr, nullptr, 0) != -1 || errno != ENOSYS;
}

bool inPageCache(const std::filesystem::path& path, off_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // mmap takes only page-aligned offsets, so the offset is rounded down: with pages of 4096 bytes,
  // offset 5000 maps the page at 4096.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Mapping reads nothing (though it renews the access time); mincore tells
  // which pages are resident.
  void* map =
      mmap(nullptr, page, PROT_READ, MAP_SHARED, fd,
           offset / static_cast<off_t>(page) * static_cast<off_t>(page));
  close(fd);
  if (map == MAP_FAILED) return false;
  unsigned char resident = 0;
  const bool cached = mincore(map, page, &resident) == 0 && (resident & 1) != 0;
  munmap(map, page);
  return cached;
}

bool soonInPageCache(const std::filesystem::path& path, off_t offset) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!inPageCache(path, offset)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace picstamp::test
