#include "platform/linux/FileSystemMediaSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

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
// Only what an entry is, its last link not followed.
constexpr int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// Below the folder a look starts from, through no link and onto no mount point: the kernel
// refuses a mount point (EXDEV) without asking the file system mounted there anything.
constexpr uint64_t kBelowOnly = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;

std::expected<UniqueFd, int> openat2(int at, const char* path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how)));
  if (!fd) {
    return std::unexpected(errno);
  }
  return fd;
}

// `path` relative to the chosen folder ("." for the folder itself); none when it is not in it.
std::optional<std::string> relativeInside(std::string_view path, const ScanRoot& root) {
  if (!path.starts_with(root.path)) {
    return std::nullopt;
  }
  std::string_view rest = path.substr(root.path.size());
  if (!rest.empty() && !root.path.ends_with('/')) {
    if (rest.front() != '/') {
      return std::nullopt;  // a sibling whose name only begins like the folder's
    }
    rest.remove_prefix(1);
  }
  return rest.empty() ? std::string(".") : std::string(rest);
}

// Opens `path`, inside the chosen folder, from the folder's own descriptor.
std::expected<UniqueFd, int> openInside(const std::string& path, const ScanRoot& root, int flags) {
  const std::optional<std::string> relative = relativeInside(path, root);
  if (!relative) {
    return std::unexpected(EXDEV);
  }
  return openat2(root.folder.get(), relative->c_str(), flags, kBelowOnly);
}

// Whether `part` is one of the folders above the chosen one.
bool isAbove(std::string_view part, const ScanRoot& root) {
  return root.path.size() > part.size() && root.path.starts_with(part) &&
         (part.ends_with('/') || root.path[part.size()] == '/');
}

// A part of a path as the walk sees it: inside the chosen folder through the folder's
// descriptor only; a folder above it as the folder it is, never looked at again; anything
// else (elsewhere, or a mount point of the table) not at all (EXDEV).
LookAtPart lookInside(const ScanRoot& root) {
  return [&root](const std::filesystem::path& part) -> std::expected<PathPart, std::error_code> {
    const auto refused = [](int error) {
      return std::unexpected(std::error_code(error, std::generic_category()));
    };
    if (root.isMountPoint(part.native())) {
      return refused(EXDEV);
    }
    const std::optional<std::string> relative = relativeInside(part.native(), root);
    if (!relative) {
      if (!isAbove(part.native(), root)) {
        return refused(EXDEV);
      }
      PathPart folder;
      folder.info.st_mode = S_IFDIR;
      return folder;
    }
    const std::expected<UniqueFd, int> entry =
        openat2(root.folder.get(), relative->c_str(), kLookFlags, kBelowOnly);
    if (!entry) {
      return refused(entry.error());
    }
    return lookAtOpenPart(entry->get());
  };
}

// `path` resolved as realpath does, one part at a time, looking only where the walk may.
std::expected<ResolvedPath, std::error_code> resolveWithin(const std::string& path,
                                                           const ScanRoot& root) {
  return resolvePartByPart(path, lookInside(root), [](const struct stat&) { return true; });
}

// A folder inside the chosen one, open for listing.
std::unique_ptr<DIR, CloseDir> openFolder(const std::string& path, const ScanRoot& root) {
  std::expected<UniqueFd, int> fd = openInside(path, root, kOpenFlags | O_DIRECTORY);
  if (!fd) {
    return nullptr;
  }
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd->get()));
  if (dir) {
    fd->release();  // the listing owns it now
  }
  return dir;
}

// A regular file inside the chosen folder opened for reading, never a pipe or a device;
// `info` receives its fstat.
UniqueFd openRegular(const std::string& path, const ScanRoot& root, struct stat& info) {
  std::expected<UniqueFd, int> fd = openInside(path, root, kOpenFlags);
  if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  return std::move(*fd);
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

// Whether an entry whose type the listing does not settle (a link, or a file system that does
// not say) leads to a folder; none when it is gone or a broken link. A mount point, and a
// link through one or out of the chosen folder, are never looked at: they count as folders,
// which the walk then finds it cannot enter.
std::optional<bool> leadsToFolder(int folder,
                                  const char* name,
                                  const std::string& path,
                                  const ScanRoot& root) {
  if (root.isMountPoint(path)) {
    return true;
  }
  const std::expected<UniqueFd, int> entry = openat2(folder, name, kLookFlags, kBelowOnly);
  if (!entry) {
    return entry.error() == EXDEV ? std::optional(true) : std::nullopt;
  }
  struct stat info {};
  if (::fstat(entry->get(), &info) != 0) {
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

// `path` without a trailing slash, when no part of it is empty, "." or "..".
std::optional<std::string> plainPath(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.pop_back();
  }
  for (std::size_t at = 1; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = std::string_view(path).substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") {
      return std::nullopt;
    }
    at = slash + 1;
  }
  return path;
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
  std::expected<UniqueFd, std::error_code> opened = openFolderThroughOwnedLinks(folder);
  struct stat info {};
  if (!opened || ::fstat(opened->get(), &info) != 0) {
    return std::nullopt;
  }
  // The kernel's name for the folder has no link in it; opened again by that name through no
  // link, it must be the very folder.
  std::error_code error;
  const std::filesystem::path named =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(opened->get()), error);
  const std::expected<UniqueFd, int> again =
      error
          ? std::unexpected(ENOENT)
          : openat2(AT_FDCWD, named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
  struct stat check {};
  if (!again || ::fstat(again->get(), &check) != 0 || check.st_dev != info.st_dev ||
      check.st_ino != info.st_ino) {
    return std::nullopt;
  }
  ScanRoot root{named.string(), {}, std::move(*opened)};
  if (const std::optional<MountTable> table = MountTable::read(mountTable_)) {
    root.mountPoints = table->apartFrom(root.path);
  }
  return root;
}

std::optional<MediaFileSource::Contents> FileSystemMediaSource::contents(
    const std::string& folder,
    const ScanRoot& root) const {
  std::unique_ptr<DIR, CloseDir> dir = openFolder(folder, root);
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
    const std::string& path,
    const ScanRoot& root) const {
  const std::expected<UniqueFd, int> entry = openInside(path, root, kLookFlags);
  struct stat info {};
  if (!entry || ::fstat(entry->get(), &info) != 0) {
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
  // The walk's own paths hold no "." or "..": unless a link is on the way, one look from the
  // folder settles them.
  const std::optional<std::string> plain = plainPath(path);
  if (const std::optional<std::string> relative =
          plain ? relativeInside(*plain, root) : std::nullopt) {
    const std::expected<UniqueFd, int> entry =
        openat2(root.folder.get(), relative->c_str(), kLookFlags, kBelowOnly);
    struct stat info {};
    if (entry ? ::fstat(entry->get(), &info) == 0 && !S_ISLNK(info.st_mode)
              : entry.error() == EXDEV) {
      return plain;  // no link, or a mount point before any: what is below it stays unread
    }
    if (!entry && entry.error() != ELOOP) {
      return std::nullopt;
    }
  }
  std::expected<ResolvedPath, std::error_code> resolved = resolveWithin(path, root);
  if (!resolved) {
    return std::nullopt;
  }
  return resolved->path.string();
}

std::optional<MediaFileSource::OpenedFile> FileSystemMediaSource::open(const std::string& path,
                                                                       const ScanRoot& root,
                                                                       Reading reading,
                                                                       int64_t maxBytes) const {
  struct stat info {};
  UniqueFd fd = openRegular(path, root, info);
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
