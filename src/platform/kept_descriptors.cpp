#include "platform/kept_descriptors.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <utility>

namespace picstamp {
namespace {

// The entry that `path` names, spelt one way: `a.jpg`, `./a.jpg` and
// `pics/../a.jpg` name one entry, whose removal an open descriptor through
// any of them turns into `.nfs…`.
std::string entryOf(const char* path) {
  return std::filesystem::path(path).lexically_normal().native();
}

}  // namespace

KeptDescriptors::PendingHint::PendingHint(KeptDescriptors& all,
                                          const char* path)
    : all_(all), entry_(entryOf(path)) {
  const std::lock_guard lock(all_.mutex_);
  next_ = all_.pending_;
  all_.pending_ = this;
}

KeptDescriptors::PendingHint::~PendingHint() { letGo(); }

void KeptDescriptors::PendingHint::letGo() {
  if (!std::exchange(listed_, false)) return;
  {
    const std::lock_guard lock(all_.mutex_);
    PendingHint** link = &all_.pending_;
    while (*link != this) link = &(*link)->next_;
    *link = next_;
  }
  all_.arrived_.notify_all();
}

void KeptDescriptors::PendingHint::keep(const FileId& file, int fd) {
  try {
    Kept kept{entry_, file, fd};  // before the lock: it may run out of memory
    const std::lock_guard lock(all_.mutex_);
    if (all_.kept_.size() >= atMost) {
      // Closed under the lock, so that a release of its name cannot miss
      // it; rare, since only descriptors whose turn went by are this old.
      ::close(all_.kept_.front().fd);
      all_.kept_.erase(all_.kept_.begin());
    }
    all_.kept_.push_back(std::move(kept));
  } catch (const std::exception&) {
    ::close(fd);  // no memory for it: the file's turn opens it by name
  }
}

KeptDescriptors::~KeptDescriptors() {
  waitForClose();
  for (const Kept& kept : kept_) ::close(kept.fd);
}

void KeptDescriptors::waitForHints(std::unique_lock<std::mutex>& lock,
                                   const char* path) {
  const std::string entry = entryOf(path);
  const auto pending = [&] {
    for (const PendingHint* hint = pending_; hint != nullptr;
         hint = hint->next_) {
      if (hint->entry_ == entry) return true;
    }
    return false;
  };
  if (!pending()) return;
  ++waiting_;
  arrived_.wait(lock, [&] { return !pending(); });
  --waiting_;
}

void KeptDescriptors::waitForClose() {
  const std::lock_guard lock(closingMutex_);
  if (closing_.valid()) closing_.wait();
}

int KeptDescriptors::take(const char* path, const FileId& file) {
  std::unique_lock lock(mutex_);
  waitForHints(lock, path);
  const std::string entry = entryOf(path);
  const auto found =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) {
        return kept.file == file && kept.entry == entry;
      });
  if (found == kept_.end()) return -1;
  const int fd = found->fd;
  kept_.erase(found);
  return fd;
}

void KeptDescriptors::closeInBackground(int fd) {
  const std::lock_guard lock(closingMutex_);
  if (closing_.valid()) closing_.wait();
  try {
    closing_ = std::async(closes_, [fd] { ::close(fd); });
  } catch (const std::exception&) {
    ::close(fd);  // no thread to spare: the close waits its round trip here
  }
}

void KeptDescriptors::releasePath(const char* path) {
  waitForClose();
  // Only a hint that came after the file's turn had opened it by name, or
  // one at a name that came to hold another file, leaves one here.
  std::array<int, atMost> atPath{};
  std::size_t count = 0;
  {
    const std::string entry = entryOf(path);
    std::unique_lock lock(mutex_);
    waitForHints(lock, path);
    std::erase_if(kept_, [&](const Kept& kept) {
      if (kept.entry != entry) return false;
      atPath[count++] = kept.fd;
      return true;
    });
  }
  for (std::size_t i = 0; i < count; ++i) ::close(atPath[i]);
}

std::size_t KeptDescriptors::waiting() {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace picstamp
