#pragma once

#include "core/pictures/MediaFileSource.h"
#include "platform/VideoFrames.h"

namespace brindlecove {

// The scan pass's view of the disk. Nothing is cached, so every pass sees the folder as it
// is. Files are opened without blocking and without following a last link, and only regular
// files are read, so a named pipe or a device in the folder cannot hold a pass up.
class FileSystemMediaSource final : public MediaFileSource {
 public:
  explicit FileSystemMediaSource(const VideoFrames& video) : video_(video) {}

  // Names beginning with "." are left out, and so are entries that do not exist when links
  // are followed; a link to a folder counts as a folder.
  std::optional<Contents> contents(const std::string& folder) const override;
  std::optional<Attributes> attributes(const std::string& path) const override;
  std::optional<std::string> resolve(const std::string& path) const override;
  // The scan pass hands over resolved paths, so a path that has become a link since is
  // refused rather than followed.
  std::optional<Content> contentHash(const std::string& path, int64_t maxBytes) const override;
  // Asked of the video reader only for a regular file, reached the same way as the hash.
  std::optional<double> videoDuration(const std::string& path) const override;

 private:
  const VideoFrames& video_;
};

}  // namespace brindlecove
