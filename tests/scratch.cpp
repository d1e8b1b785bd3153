#include "scratch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "process.h"

namespace picstamp::test {

namespace {

bool inMemory(const std::filesystem::path& directory) {
  struct statfs st {};
  return statfs(directory.c_str(), &st) == 0 &&
         (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

}  // namespace

ScratchDirectory::ScratchDirectory(ScratchPlace place) {
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  if (place == ScratchPlace::disk && inMemory(parent) &&
      !inMemory("/var/tmp")) {
    parent = "/var/tmp";
  }
  if (place == ScratchPlace::memory && !inMemory(parent)) {
    parent = "/dev/shm";
    if (!inMemory(parent)) return;
  }
  std::string pattern = (parent / "picstamp-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size) {
  { std::ofstream file(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);
}

std::vector<std::string> listDirectory(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readAttribute(const std::filesystem::path& path,
                                         const char* name) {
  char buffer[65536];
  const ssize_t size = getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

MountedFileSystem::MountedFileSystem(const std::filesystem::path& where,
                                     const char* type, const char* source,
                                     const char* options)
    : where_(where) {
  std::filesystem::create_directories(where);
  mounted_ = mount(source, where.c_str(), type, 0, options) == 0;
}

MountedFileSystem::~MountedFileSystem() {
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

bool MountedFileSystem::remountReadOnly() {
  return mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
               nullptr) == 0;
}

ToolMount::ToolMount(std::vector<std::string> mount,
                     const std::filesystem::path& where,
                     std::vector<std::string> unmount)
    : where_(where), unmount_(std::move(unmount)) {
  std::filesystem::create_directories(where);
  mount.push_back(where.string());
  unmount_.push_back(where.string());
  status_ = runTool(mount);
}

ToolMount::~ToolMount() {
  if (mounted() && runTool(unmount_) != 0) {
    umount2(where_.c_str(), MNT_DETACH);
  }
}

void fillFileSystem(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(1 << 16, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  fsync(fd);
  close(fd);
}

}  // namespace picstamp::test
