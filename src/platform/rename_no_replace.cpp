#include "platform/rename_no_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/direct_read.h"
#include "platform/file_system_kind.h"
#include "platform/unsupported.h"

namespace picstamp {
namespace {

// 0, or the errno value of a call that answered -1.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

// What a failed removal of the old name left, as the names show it.
enum class OldName { removed, kept, unknown };

// Whether a removal answered `error` before doing anything, as a refusal
// does; an error of the connection may come after the server removed it
// (and a lookup may then answer from the client's cache).
bool refusedOutright(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

RenameResult renamed() { return {RenameOutcome::renamed, 0}; }
RenameResult failed(int error) { return {RenameOutcome::failed, error}; }
RenameResult occupied(int error) { return {RenameOutcome::occupied, error}; }

// One rename's names and what is known of the file, with the judgements
// made on what the calls then show.
class Rename {
 public:
  Rename(const RenameCalls& calls, const FileSystemKind& kind, const char* from,
         const char* to, const FileRead& read,
         const std::function<void()>& beforeRemoval)
      : calls_(calls),
        kind_(kind),
        from_(from),
        to_(to),
        read_(read),
        beforeRemoval_(beforeRemoval) {}

  // After this rename's own link made `to`: the server made it for the file
  // at `from`, so `to` holds it, and only the old name is left to go.
  [[nodiscard]] RenameResult afterOwnLink() const {
    int error = 0;
    switch (removeOldName(error)) {
      case OldName::removed: return renamed();
      case OldName::kept:
        // The file still has its old name, so the new one can go: the
        // rename then failed as a whole.
        if (refusedOutright(error) && holdsFileRead(from_)) {
          calls_.unlink(to_);
        }
        return failed(error);
      case OldName::unknown: return failed(error);
    }
    return failed(error);
  }

  // After a rename or link that answered `error`, a refusal or a lost
  // reply: it may have been carried out all the same, or an earlier run may
  // have stopped before removing the old name. The names decide. With
  // `linkAgain`, a client that shows the file at `to` where the server does not
  // is made to ask the server, and the link is tried once more.
  [[nodiscard]] RenameResult afterError(int error,
                                        bool linkAgain = false) const {
    FileId target;
    std::uint64_t links = 0;
    if (calls_.identify(to_, target, links) != 0) return failed(error);
    FileId source;
    std::uint64_t sourceLinks = 0;
    const bool oneFile =
        calls_.identify(from_, source, sourceLinks) == 0 && source == target;
    // A share's client may show the new name, and answer a link onto it,
    // from what an earlier run left in its cache: another file there, or
    // the file that was read (an earlier file whose inode number the server
    // gave this one). Only the server's answer to a second link tells.
    const bool otherFile = !oneFile && target != read_.id;
    if (otherFile || !holdsFileRead(to_)) {
      if (!linkAgain) return occupied(error);
      calls_.revalidate(to_);
      const int again = calls_.link(from_, to_);
      return again == 0 ? afterOwnLink() : afterError(again);
    }
    // Carried out, its answer lost: the old name is gone, or holds another
    // file by now.
    if (!oneFile) return renamed();
    // A client may show one link for a file that has two (a share's cached
    // attributes): then the listing tells an entry from an alias, whose one
    // entry already bears the new name.
    if (links < 2 && calls_.listed(from_) != 0) return renamed();
    if (removeOldName(error) == OldName::removed) return renamed();
    return failed(error);
  }

 private:
  // Whether `path` can be taken to hold the file that was read: the
  // kernel's word on a disk; where the client may answer from its cache,
  // only what the server holds there.
  [[nodiscard]] bool holdsFileRead(const char* path) const {
    return !kind_.clientMayAnswerFromCache ||
           calls_.holdsBytes(path, read_.bytes);
  }

  // Removes `from`, which names the same file as `to`. A share may report a
  // failure for a removal that took effect (its reply lost, the retry
  // finding the name gone), so a failure is judged by looking the names up
  // again.
  OldName removeOldName(int& error) const {
    if (beforeRemoval_) beforeRemoval_();
    error = calls_.unlink(from_);
    if (error == 0) return OldName::removed;
    FileId current;
    std::uint64_t links = 0;
    if (calls_.identify(to_, current, links) != 0) return OldName::unknown;
    FileId old;
    const int lookup = calls_.identify(from_, old, links);
    if (lookup == ENOENT) {
      error = 0;
      return OldName::removed;
    }
    // Another file at the old name: ours may be there still and another at
    // the new one. Nothing can tell, so both stay.
    return lookup == 0 && old == current ? OldName::kept : OldName::unknown;
  }

  const RenameCalls& calls_;
  const FileSystemKind& kind_;
  const char* from_;
  const char* to_;
  const FileRead& read_;
  const std::function<void()>& beforeRemoval_;
};

// The bytes of the file at `path`, read with O_DIRECT: Linux's SMB and NFS
// clients then open the name on the server (neither reuses a handle opened
// without the flag) and send every read to it, so that neither a name nor
// pages from the client's caches answer.
bool holdsBytes(const char* path, std::span<const char> bytes) {
  struct Descriptor {
    explicit Descriptor(int open) : fd(open) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  } const file{
      ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_DIRECT)};
  if (file.fd < 0) return false;
  std::size_t offset = 0;
  bool same = true;
  const bool read = readPastCache(file.fd, [&](std::span<const char> piece) {
    same = piece.size() <= bytes.size() - offset &&
           std::memcmp(piece.data(), bytes.data() + offset, piece.size()) == 0;
    offset += piece.size();
    return same;
  });
  return read && same && offset == bytes.size();
}

}  // namespace

RenameResult renameWithoutReplacing(const RenameCalls& calls,
                                    const FileSystemKind& kind,
                                    const char* from, const char* to,
                                    const FileRead& read,
                                    const std::function<void()>& beforeRemoval,
                                    MissingCalls* missing) {
  if (kind.renameMethod == NoReplaceMethod::none) {
    return {RenameOutcome::failed, 0, kind.renameRefusal};
  }
  if (std::strcmp(from, to) == 0) {
    // A name is never renamed, nor removed, for itself: it bears it.
    FileId id;
    std::uint64_t links = 0;
    const int error = calls.identify(to, id, links);
    return error == 0 ? RenameResult{RenameOutcome::alreadyNamed, 0}
                      : failed(error);
  }
  const Rename rename(calls, kind, from, to, read, beforeRemoval);
  if (kind.renameMethod == NoReplaceMethod::renameFlag &&
      (missing == nullptr ||
       !missing->renameNoReplace.load(std::memory_order_relaxed))) {
    const int error = calls.renameNoReplace(from, to);
    if (error == 0) return renamed();
    if (!isUnsupported(error)) return rename.afterError(error);
    if (error == ENOSYS && missing != nullptr) {
      missing->renameNoReplace.store(true, std::memory_order_relaxed);
    }
  }

  // A hard link never replaces either; the old name goes once the new one
  // stands.
  int error = calls.link(from, to);
  if (error == 0) return rename.afterOwnLink();
  if (error != EPERM && !isUnsupported(error) &&
      !(error == EACCES && kind.clientMayAnswerFromCache)) {
    return rename.afterError(error, kind.clientMayAnswerFromCache);
  }

  // No hard links either (FAT and the like, and shares of such disks: Samba
  // answers its disk's EPERM with ACCESS_DENIED, which the client gives as
  // EACCES, so that the plain rename's own answer tells a real refusal).
  // The check and the rename are not one step: a file created at `to` in
  // between would be replaced. Where the client may answer from its cache,
  // the check is the server's.
  if (kind.clientMayAnswerFromCache) calls.revalidate(to);
  FileId existing;
  std::uint64_t links = 0;
  error = calls.identify(to, existing, links);
  if (error == 0) {
    return existing == read.id ? rename.afterError(EEXIST) : occupied(EEXIST);
  }
  if (error != ENOENT) return failed(error);
  error = calls.rename(from, to);
  return error == 0 ? renamed() : rename.afterError(error);
}

namespace {

class SystemRenameCalls final : public RenameCalls {
 public:
  int renameNoReplace(const char* from, const char* to) const override {
    // The call itself: the C library's renameat2() answers EINVAL where the
    // kernel lacks it, as a file system without the flag does.
    return errnoOf(static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from,
                                              AT_FDCWD, to, RENAME_NOREPLACE)));
  }
  int link(const char* from, const char* to) const override {
    return errnoOf(::link(from, to));
  }
  int unlink(const char* path) const override {
    return errnoOf(::unlink(path));
  }
  int identify(const char* path, FileId& id,
               std::uint64_t& links) const override {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno;
    id = {st.st_dev, st.st_ino};
    links = st.st_nlink;
    return 0;
  }
  int rename(const char* from, const char* to) const override {
    return errnoOf(std::rename(from, to));
  }
  int listed(const char* path) const override {
    const std::string_view whole(path);
    const std::string directory(directoryOf(whole));
    const std::string_view name = whole.substr(whole.rfind('/') + 1);
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return errno;
    int found = ENOENT;
    // readdir is safe on a stream that no other thread reads.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = ::readdir(listing)) {
      if (name == entry->d_name) {
        found = 0;
        break;
      }
    }
    ::closedir(listing);
    return found;
  }
  bool holdsBytes(const char* path,
                  std::span<const char> bytes) const override {
    return picstamp::holdsBytes(path, bytes);
  }
  void revalidate(const char* path) const override {
    // A status that must come from the server marks the file's cached
    // attributes stale; Linux's SMB client then checks the name itself with
    // the server at its next lookup, the plain status after it, and forgets
    // a name that the server no longer holds. (Under 6.1 and 6.12 the forced
    // status alone leaves the name: it fails, and any lookup of another name
    // of the same file, as the link's of its old name, makes the attributes
    // fresh again first.)
    constexpr int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    struct statx st {};
    ::statx(AT_FDCWD, path, flags | AT_STATX_FORCE_SYNC, STATX_TYPE, &st);
    ::statx(AT_FDCWD, path, flags, STATX_TYPE, &st);
  }
};

}  // namespace

const RenameCalls& systemRenameCalls() {
  static const SystemRenameCalls calls;
  return calls;
}

}  // namespace picstamp
