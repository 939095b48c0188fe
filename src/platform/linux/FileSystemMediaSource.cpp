#include "platform/linux/FileSystemMediaSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/pictures/MediaScanState.h"
#include "core/pictures/MediaTraversal.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string joined(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') {
    return folder + name;
  }
  return folder + "/" + name;
}

// Opens a regular file for reading, never waiting on a pipe or a device and never through a
// last link; `info` receives its fstat.
UniqueFd openRegular(const std::string& path, struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  return fd;
}

}  // namespace

std::optional<MediaFileSource::Contents> FileSystemMediaSource::contents(
    const std::string& folder) const {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) {
    return std::nullopt;
  }
  Contents contents;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string path = joined(folder, entry->d_name);
    bool isFolder = entry->d_type == DT_DIR;
    // The entry's type says enough unless it is a link or the file system does not tell.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) {
        continue;  // a broken link, or gone since the listing
      }
      isFolder = S_ISDIR(info.st_mode);
    }
    (isFolder ? contents.folders : contents.files).push_back(std::move(path));
  }
  MediaTraversal::sortInWalkOrder(contents.files);
  MediaTraversal::sortInWalkOrder(contents.folders);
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

std::optional<MediaFileSource::Content> FileSystemMediaSource::contentHash(const std::string& path,
                                                                           int64_t maxBytes) const {
  struct stat info {};
  const UniqueFd fd = openRegular(path, info);
  if (!fd) {
    return std::nullopt;
  }
  Content content{.sizeBytes = static_cast<int64_t>(info.st_size)};
  if (content.sizeBytes <= maxBytes) {
    content.hash = MediaScanState::hashOpenFile(fd.get(), content.sizeBytes);
  }
  return content;
}

std::optional<double> FileSystemMediaSource::videoDuration(const std::string& path) const {
  struct stat info {};
  if (!openRegular(path, info)) {
    return std::nullopt;
  }
  const std::optional<double> seconds = video_.duration(path);
  if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace brindlecove
