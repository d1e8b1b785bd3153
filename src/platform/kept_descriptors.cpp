#include "platform/kept_descriptors.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

namespace picstamp {

KeptDescriptors::~KeptDescriptors() {
  if (closing_.valid()) closing_.wait();
  for (const Kept& kept : kept_) ::close(kept.fd);
}

void KeptDescriptors::keep(const char* path, const FileId& file, int fd) {
  int oldest = -1;
  try {
    const std::lock_guard lock(mutex_);
    if (kept_.size() >= atMost) {
      oldest = kept_.front().fd;
      kept_.erase(kept_.begin());
    }
    kept_.push_back({path, file, fd});
  } catch (const std::exception&) {
    oldest = fd;  // no memory for it: the file's turn opens it by name
  }
  if (oldest >= 0) ::close(oldest);  // on the hint's thread, not picstamp's
}

int KeptDescriptors::take(const char* path, const FileId& file) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(
      kept_.begin(), kept_.end(),
      [&](const Kept& kept) { return kept.file == file && kept.path == path; });
  if (found == kept_.end()) return -1;
  const int fd = found->fd;
  kept_.erase(found);
  return fd;
}

void KeptDescriptors::closeBeside(int fd) {
  if (closing_.valid()) closing_.wait();
  try {
    closing_ = std::async(closes_, [fd] { ::close(fd); });
  } catch (const std::exception&) {
    ::close(fd);  // no thread to spare: the close waits its round trip here
  }
}

void KeptDescriptors::releasePath(const char* path) {
  if (closing_.valid()) closing_.wait();
  // Only a hint that opened its file after the file's turn took none leaves
  // one here, so this close is rare.
  const std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const Kept& kept) {
    if (kept.path != path) return false;
    ::close(kept.fd);
    return true;
  });
}

}  // namespace picstamp
