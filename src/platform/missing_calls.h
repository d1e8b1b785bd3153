// What a run learns of the system calls that this kernel lacks.
#pragma once

#include <atomic>

namespace picstamp {

/// The calls that answered ENOSYS: the kernel predates them (renameat2 came
/// with Linux 3.15, statx with 4.11), so each is tried once per run, not
/// once per file. Shared by picstamp's thread and the hints'.
struct MissingCalls {
  std::atomic<bool> renameNoReplace{false};
  std::atomic<bool> statx{false};
};

}  // namespace picstamp
