#include "platform/linux/FileSystemMediaSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>

#include "core/base/FileRead.h"
#include "core/base/FolderChain.h"
#include "core/base/Sha256.h"
#include "core/base/UniqueFd.h"
#include "core/pictures/MediaScanState.h"
#include "platform/linux/MountTable.h"

namespace brindlecove {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Opens `path` without blocking and without passing through any link; a kernel without
// openat2 still refuses a last link.
UniqueFd openWithoutLinks(const std::string& path, int flags = kOpenFlags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (!fd && errno == ENOSYS) {
    fd.reset(::open(path.c_str(), flags));
  }
  return fd;
}

// A folder opened as a file is (no link anywhere in its path) and open for listing; a link
// swapped in for it since it was resolved is refused, never followed, and so is a folder on
// another file system than `device` (mounted since the mount table was read).
std::unique_ptr<DIR, CloseDir> openFolder(const std::string& path, uint64_t device) {
  UniqueFd fd = openWithoutLinks(path, kOpenFlags | O_DIRECTORY);
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != device) {
    return nullptr;
  }
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
  if (dir) {
    fd.release();  // the listing owns it now
  }
  return dir;
}

// A regular file opened for reading, never a pipe or a device; `info` receives its fstat.
UniqueFd openRegular(const std::string& path, struct stat& info) {
  UniqueFd fd = openWithoutLinks(path);
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  return fd;
}

MediaFileSource::FileStamp stampOf(const struct stat& info) {
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::string joined(const std::string& folder, const char* name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// `path` resolved as realpath does, except that a mount point of `root` is never looked at:
// reaching one gives EXDEV.
std::expected<ResolvedPath, std::error_code> resolveWithin(const std::string& path,
                                                           const ScanRoot& root) {
  return resolvePartByPart(
      path,
      [&root](const std::filesystem::path& part) { return !root.isMountPoint(part.native()); },
      [](const struct stat&) { return true; });
}

// Whether an entry whose type the listing does not settle (a link, or a file system that does
// not say) leads to a folder; none when it is gone or a broken link. A mount point, and a
// link through one, are never looked at: they count as folders, which the walk then finds it
// cannot enter.
std::optional<bool> leadsToFolder(int folder,
                                  const char* name,
                                  const std::string& path,
                                  const ScanRoot& root) {
  if (root.isMountPoint(path)) {
    return true;
  }
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!S_ISLNK(info.st_mode)) {
    return S_ISDIR(info.st_mode);
  }
  const std::expected<ResolvedPath, std::error_code> target = resolveWithin(path, root);
  if (!target) {
    return target.error() == std::errc::cross_device_link ? std::optional(true) : std::nullopt;
  }
  return S_ISDIR(target->mode);
}

// A picture read once into memory: the bytes hashed are the bytes decoded later.
void readPicture(int fd, int64_t maxBytes, MediaFileSource::OpenedFile& file) {
  if (file.sizeBytes > maxBytes) {
    return;
  }
  std::expected<std::string, std::error_code> bytes =
      readOpenFile(fd, static_cast<std::size_t>(maxBytes));
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) {
      file.sizeBytes = maxBytes + 1;  // grew past the limit since its fstat
    }
    return;
  }
  file.sizeBytes = static_cast<int64_t>(bytes->size());
  std::string hash = Sha256::hexOf(*bytes);
  if (!hash.empty()) {
    file.hash = std::move(hash);
    file.bytes = std::move(*bytes);
  }
}

}  // namespace

std::optional<ScanRoot> FileSystemMediaSource::root(const std::string& folder) const {
  const std::expected<UniqueFd, std::error_code> opened = openFolderThroughOwnedLinks(folder);
  struct stat info {};
  if (!opened || ::fstat(opened->get(), &info) != 0) {
    return std::nullopt;
  }
  // The kernel's name for the folder has no link in it; opened again by that name through no
  // link, it must be the very folder.
  std::error_code error;
  const std::filesystem::path named =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(opened->get()), error);
  const UniqueFd again =
      error ? UniqueFd() : openWithoutLinks(named.string(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat check {};
  if (!again || ::fstat(again.get(), &check) != 0 || check.st_dev != info.st_dev ||
      check.st_ino != info.st_ino) {
    return std::nullopt;
  }
  ScanRoot root{named.string(), static_cast<uint64_t>(info.st_dev), {}};
  // Without the table the device checks still keep the walk on the folder's file system.
  if (const std::optional<MountTable> table = MountTable::read(mountTable_)) {
    root.mountPoints = table->apartFrom(root.path);
  }
  return root;
}

std::optional<MediaFileSource::Contents> FileSystemMediaSource::contents(
    const std::string& folder,
    const ScanRoot& root) const {
  std::unique_ptr<DIR, CloseDir> dir = openFolder(folder, root.device);
  if (!dir) {
    return std::nullopt;
  }
  Contents contents{PathList(folder), PathList(folder)};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    bool isFolder = entry->d_type == DT_DIR;
    // The entry's type says enough unless it is a link or the file system does not tell.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      const std::optional<bool> folderEntry =
          leadsToFolder(::dirfd(dir.get()), entry->d_name, joined(folder, entry->d_name), root);
      if (!folderEntry) {
        continue;  // a broken link, or gone since the listing
      }
      isFolder = *folderEntry;
    }
    (isFolder ? contents.folders : contents.files).add(entry->d_name);
  }
  contents.files.sortInWalkOrder();
  contents.folders.sortInWalkOrder();
  return contents;
}

std::optional<MediaFileSource::Attributes> FileSystemMediaSource::attributes(
    const std::string& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return Attributes{static_cast<int64_t>(info.st_size), modified, S_ISLNK(info.st_mode)};
}

std::optional<std::string> FileSystemMediaSource::resolve(const std::string& path,
                                                          const ScanRoot& root) const {
  std::expected<ResolvedPath, std::error_code> resolved = resolveWithin(path, root);
  if (!resolved) {
    return std::nullopt;
  }
  return resolved->path.string();
}

std::optional<MediaFileSource::OpenedFile> FileSystemMediaSource::open(const std::string& path,
                                                                       Reading reading,
                                                                       int64_t maxBytes) const {
  struct stat info {};
  UniqueFd fd = openRegular(path, info);
  if (!fd) {
    return std::nullopt;
  }
  OpenedFile file{.sizeBytes = static_cast<int64_t>(info.st_size), .stamp = stampOf(info)};
  if (reading == Reading::picture) {
    readPicture(fd.get(), maxBytes, file);
    return file;
  }
  if (file.sizeBytes <= maxBytes) {
    file.hash = MediaScanState::hashOpenFile(fd.get(), file.sizeBytes);
  }
  file.descriptor = std::move(fd);
  return file;
}

std::optional<MediaFileSource::FileStamp> FileSystemMediaSource::stamp(
    const OpenedFile& video) const {
  struct stat info {};
  if (!video.descriptor || ::fstat(video.descriptor.get(), &info) != 0) {
    return std::nullopt;
  }
  return stampOf(info);
}

VideoRead<double> FileSystemMediaSource::videoDuration(const OpenedFile& video) const {
  if (!video.descriptor) {
    return std::unexpected(VideoMiss::missing);
  }
  const VideoRead<double> seconds = video_.duration(video.descriptor.get());
  if (seconds && !(std::isfinite(*seconds) && *seconds > 0)) {
    return std::unexpected(VideoMiss::missing);
  }
  return seconds;
}

}  // namespace brindlecove
