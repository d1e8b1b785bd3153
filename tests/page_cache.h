// The page cache as tests see it: dropping a file from it, asking what of a
// file is in it, and counting the misses that reads report.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/file_system.h"

namespace picstamp::test {

/// Drops the file's pages from the page cache; where they stay (the scratch
/// place is in memory), skips the test, or fails it where every
/// file-system test must run. Callers return when IsSkipped() or
/// HasFatalFailure().
void dropOrSkip(const std::filesystem::path& path);

/// Drops the file's pages from the page cache. False when they stay, as on
/// file systems that live in memory (tmpfs).
bool dropFromPageCache(const std::filesystem::path& path);

/// Whether this kernel has cachestat(2), which tells what of a file is in
/// the page cache (Linux 6.5 on).
bool kernelHasCachestat();

/// Counts the cache misses that reads report.
class CountingListener final : public CacheMissListener {
 public:
  void onCacheMiss() override { ++misses; }
  int misses = 0;
};

/// Whether the page at `offset` of the file is in the page cache.
bool inPageCache(const std::filesystem::path& path, off_t offset = 0);

/// Whether that page is in the page cache within a few seconds: the device
/// reads a hinted file while the hint returns.
bool soonInPageCache(const std::filesystem::path& path, off_t offset = 0);

}  // namespace picstamp::test
