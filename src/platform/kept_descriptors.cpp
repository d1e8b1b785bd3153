#include "platform/kept_descriptors.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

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
    all_.add({entry_, file, fd, {}});
  } catch (const std::exception&) {
    ::close(fd);  // no memory for it: picstamp opens the file by name
  }
}

void KeptDescriptors::PendingHint::keepBytes(const FileId& file,
                                             std::vector<char> bytes) {
  try {
    all_.add({entry_, file, -1, std::move(bytes)});
  } catch (const std::exception&) {
    // No memory for it: picstamp reads the file by name.
  }
}

void KeptDescriptors::add(Kept kept) {
  const std::lock_guard lock(mutex_);
  if (kept_.size() >= atMost) {
    // Closed under the lock, so that a release of its name cannot miss it;
    // rare, since only what picstamp passed by without taking is this old.
    if (kept_.front().fd >= 0) ::close(kept_.front().fd);
    kept_.erase(kept_.begin());
  }
  kept_.push_back(std::move(kept));
}

KeptDescriptors::~KeptDescriptors() {
  waitForClose();
  for (const Kept& kept : kept_) {
    if (kept.fd >= 0) ::close(kept.fd);
  }
}

void KeptDescriptors::waitForHints(std::unique_lock<std::mutex>& lock,
                                   const std::string& entry) {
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

template <typename Matches>
std::optional<KeptDescriptors::Kept> KeptDescriptors::takeOut(
    const char* path, const FileId& file, Matches matches) {
  const std::string entry = entryOf(path);
  std::unique_lock lock(mutex_);
  waitForHints(lock, entry);
  const auto found =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) {
        return kept.file == file && kept.entry == entry && matches(kept);
      });
  if (found == kept_.end()) return std::nullopt;
  Kept taken = std::move(*found);
  kept_.erase(found);
  return taken;
}

int KeptDescriptors::take(const char* path, const FileId& file) {
  const auto kept = takeOut(
      path, file, [](const Kept& candidate) { return candidate.fd >= 0; });
  return kept ? kept->fd : -1;
}

std::optional<std::vector<char>> KeptDescriptors::takeBytes(
    const char* path, const FileId& file) {
  auto kept = takeOut(path, file,
                      [](const Kept& candidate) { return candidate.fd < 0; });
  if (!kept) return std::nullopt;
  return std::move(kept->bytes);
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
  // Only a hint that came after picstamp had opened the file by name, or
  // one at a name that came to hold another file, leaves one here.
  std::array<int, atMost> atPath{};
  std::size_t count = 0;
  {
    const std::string entry = entryOf(path);
    std::unique_lock lock(mutex_);
    waitForHints(lock, entry);
    std::erase_if(kept_, [&](const Kept& kept) {
      if (kept.entry != entry) return false;
      if (kept.fd >= 0) atPath[count++] = kept.fd;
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
