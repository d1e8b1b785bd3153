#include "platform/rename_no_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/desktop_share.h"
#include "platform/network_share.h"
#include "platform/unsupported.h"

namespace picstamp {
namespace {

// 0, or the errno value of a call that answered -1.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

// The directory part of `path`, as a path of its own.
std::string_view directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// How two different texts `from` and `to` stand to each other.
enum class Names {
  different,  // other files, or one of them missing
  twoOfOne,   // two names of one file (a link)
  oneEntry,   // one name that both texts reach (an alias)
};

Names namesOf(const RenameCalls& calls, const char* from, const char* to) {
  FileId old;
  FileId current;
  std::uint64_t links = 0;
  if (calls.identify(from, old, links) != 0 ||
      calls.identify(to, current, links) != 0 || old != current) {
    return Names::different;
  }
  // A client may show one link for a file that has two (a share's cached
  // attributes): then the listing tells an entry from an alias.
  return links >= 2 || calls.listed(from) == 0 ? Names::twoOfOne
                                               : Names::oneEntry;
}

// What a failed removal of the old name left, as the names show it.
enum class OldName { removed, kept, unknown };

// Removes `from`, which names the same file as `to`. A share may report a
// failure for a removal that took effect (its reply lost, the retry finding
// the name gone), so a failure is judged by looking the names up again.
OldName removeOldName(const RenameCalls& calls, const char* from,
                      const char* to,
                      const std::function<void()>& beforeRemoval, int& error) {
  if (beforeRemoval) beforeRemoval();
  error = calls.unlink(from);
  if (error == 0) return OldName::removed;
  FileId current;
  std::uint64_t links = 0;
  if (calls.identify(to, current, links) != 0) return OldName::unknown;
  FileId old;
  const int lookup = calls.identify(from, old, links);
  if (lookup == ENOENT) {
    error = 0;
    return OldName::removed;
  }
  // Another file at the old name: ours may be there still and another at
  // the new one. Only the caller, who knows the file, can tell.
  return lookup == 0 && old == current ? OldName::kept : OldName::unknown;
}

// Whether a removal answered `error` before doing anything, as a refusal
// does; an error of the connection may come after the server removed it
// (and a lookup may then answer from the client's cache).
bool refusedOutright(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

// After a rename or link that answered `error`: the new name may stand as a
// second name of the file all the same (its reply lost, or an earlier run
// stopped before removing the old name). Then only the old name is left to
// go; should that fail too, the file keeps both names. A single entry that
// both texts reach already bears the new name.
int finishIfLinked(const RenameCalls& calls, const char* from, const char* to,
                   const std::function<void()>& beforeRemoval, int error) {
  // A name is never removed for itself.
  if (error == 0 || std::strcmp(from, to) == 0) return error;
  switch (namesOf(calls, from, to)) {
    case Names::different: return error;
    case Names::oneEntry: return 0;
    case Names::twoOfOne:
      removeOldName(calls, from, to, beforeRemoval, error);
      return error;
  }
  return error;
}

}  // namespace

NoReplaceMethod noReplaceMethodFor(long type) {
  // The SMB client takes RENAME_NOREPLACE but checks only its own view
  // before it asks the server to replace; NFS has no such rename at all.
  return isNetworkShare(type) ? NoReplaceMethod::hardLink
                              : NoReplaceMethod::renameFlag;
}

int renameWithoutReplacing(const RenameCalls& calls, NoReplaceMethod method,
                           const char* from, const char* to,
                           const std::function<void()>& beforeRemoval) {
  if (method == NoReplaceMethod::none) return renameRefusedHere;
  if (method == NoReplaceMethod::renameFlag) {
    const int error = calls.renameNoReplace(from, to);
    if (!isUnsupported(error)) {
      return finishIfLinked(calls, from, to, beforeRemoval, error);
    }
  }

  // A hard link never replaces either; the old name goes once the new one
  // stands.
  int error = calls.link(from, to);
  if (error == 0) {
    if (removeOldName(calls, from, to, beforeRemoval, error) == OldName::kept &&
        refusedOutright(error)) {
      // The file still has its old name, so the new one can go: the rename
      // then failed as a whole.
      calls.unlink(to);
    }
    return error;
  }
  if (error != EPERM && !isUnsupported(error)) {
    return finishIfLinked(calls, from, to, beforeRemoval, error);
  }

  // No hard links either (FAT and the like, and shares of such disks). The
  // check and the rename are not one step: a file created at `to` in
  // between would be replaced.
  FileId existing;
  std::uint64_t links = 0;
  error = calls.identify(to, existing, links);
  if (error == 0) return EEXIST;
  if (error != ENOENT) return error;
  return calls.rename(from, to);
}

void DirectoryCache::lookUp(const RenameCalls& calls, const char* path) {
  // A directory is never empty, so an empty one means none asked yet.
  const std::string_view directory = directoryOf(path);
  if (directory == directory_) return;
  directory_.assign(directory);
  type_ = calls.fileSystemType(directory_.c_str());
  method_ =
      type_ == FUSE_SUPER_MAGIC && calls.inDesktopSmbShare(directory_.c_str())
          ? NoReplaceMethod::none
          : noReplaceMethodFor(type_);
}

NoReplaceMethod DirectoryCache::methodFor(const RenameCalls& calls,
                                          const char* path) {
  lookUp(calls, path);
  return method_;
}

ShareClient DirectoryCache::shareClient(const RenameCalls& calls,
                                        const char* path) {
  lookUp(calls, path);
  return shareClientFor(type_);
}

const RenameCalls& systemRenameCalls() {
  static constexpr RenameCalls calls{
      [](const char* from, const char* to) {
        return errnoOf(
            ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
      },
      [](const char* from, const char* to) {
        return errnoOf(::link(from, to));
      },
      [](const char* path) { return errnoOf(::unlink(path)); },
      [](const char* path, FileId& id, std::uint64_t& links) {
        struct stat st {};
        if (::lstat(path, &st) != 0) return errno;
        id = {st.st_dev, st.st_ino};
        links = st.st_nlink;
        return 0;
      },
      [](const char* from, const char* to) {
        return errnoOf(std::rename(from, to));
      },
      [](const char* path) -> long {
        struct statfs st {};
        return ::statfs(path, &st) == 0 ? static_cast<long>(st.f_type) : 0;
      },
      [](const char* directory) { return inDesktopSmbShare(directory); },
      [](const char* path) {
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
      },
  };
  return calls;
}

}  // namespace picstamp
