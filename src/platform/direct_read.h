// Reads that go past every cache a share's client keeps.
#pragma once

#include <functional>
#include <span>

namespace picstamp {

/// Reads the descriptor `fd`, opened with O_DIRECT, from where it stands,
/// handing each piece read to `take` in order, until the file ends or
/// `take` answers false. Reads into aligned, whole pages, as O_DIRECT asks
/// of a disk should one answer. False when a read failed or no buffer could
/// be had.
bool readPastCache(int fd,
                   const std::function<bool(std::span<const char>)>& take);

/// Fills `into` from the start of the descriptor `fd`, opened with
/// O_DIRECT; false when the file ends earlier or a read fails.
bool readExactlyPastCache(int fd, std::span<char> into);

}  // namespace picstamp
