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
#include <memory>

#include "core/base/FileRead.h"
#include "core/base/Sha256.h"
#include "core/base/UniqueFd.h"
#include "core/pictures/MediaScanState.h"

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
// swapped in for it since it was resolved is refused, never followed.
std::unique_ptr<DIR, CloseDir> openFolder(const std::string& path) {
  UniqueFd fd = openWithoutLinks(path, kOpenFlags | O_DIRECTORY);
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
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

std::optional<MediaFileSource::Contents> FileSystemMediaSource::contents(
    const std::string& folder) const {
  std::unique_ptr<DIR, CloseDir> dir = openFolder(folder);
  if (!dir) {
    return std::nullopt;
  }
  Contents contents{PathList(folder), PathList(folder)};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    bool isFolder = entry->d_type == DT_DIR;
    // The entry's type says enough unless it is a link or the file system does not tell; it
    // is looked up in the folder listed, not by its path again.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, 0) != 0) {
        continue;  // a broken link, or gone since the listing
      }
      isFolder = S_ISDIR(info.st_mode);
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

std::optional<std::string> FileSystemMediaSource::resolve(const std::string& path) const {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

std::optional<MediaFileSource::OpenedFile> FileSystemMediaSource::open(const std::string& path,
                                                                       Reading reading,
                                                                       int64_t maxBytes) const {
  struct stat info {};
  UniqueFd fd = openRegular(path, info);
  if (!fd) {
    return std::nullopt;
  }
  OpenedFile file{.sizeBytes = static_cast<int64_t>(info.st_size)};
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

std::optional<double> FileSystemMediaSource::videoDuration(const OpenedFile& video) const {
  if (!video.descriptor) {
    return std::nullopt;
  }
  const std::optional<double> seconds = video_.duration(video.descriptor.get());
  if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace brindlecove
