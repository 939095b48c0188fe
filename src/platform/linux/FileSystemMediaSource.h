#pragma once

#include <string>

#include "core/pictures/MediaFileSource.h"
#include "platform/VideoFrames.h"

namespace brindlecove {

// The scan pass's view of the disk. Nothing is cached, so every pass sees the folder as it
// is. The chosen folder is opened once per pass, and every look below it starts from that
// descriptor, through no link and onto no mount point (openat2's RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV), with attributes from what was opened: a link
// swapped in cannot lead the pass out of the folder, and a file system mounted inside it,
// even during the pass, is never asked anything. A file is opened once, without blocking,
// and only a regular file is read, through that descriptor alone: a named pipe or a device
// in the folder cannot hold a pass up.
class FileSystemMediaSource final : public MediaFileSource {
 public:
  static constexpr const char* kMountTable = "/proc/self/mountinfo";

  explicit FileSystemMediaSource(const VideoFrames& video, std::string mountTable = kMountTable)
      : video_(video), mountTable_(std::move(mountTable)) {}

  // Opened part by part without following a link that is not root's, then named by the
  // kernel; the mount points come from the mount table, read here once per pass.
  std::optional<ScanRoot> root(const std::string& folder) const override;
  // The folder is opened through no link at all, as a file is, and listed through that one
  // opening: the pass hands over resolved paths, so a folder swapped for a link since is
  // refused. Names beginning with "." are left out, and so are entries that do not exist
  // when links are followed; a link to a folder counts as a folder, and so does a link that
  // leads through a mount point or out of the folder (the walk then finds it outside).
  std::optional<Contents> contents(const std::string& folder, const ScanRoot& root) const override;
  std::optional<Attributes> attributes(const std::string& path,
                                       const ScanRoot& root) const override;
  // As realpath, part by part, but nothing outside `root` (the folders above it aside) and no
  // mount point is looked at.
  std::optional<std::string> resolve(const std::string& path, const ScanRoot& root) const override;
  // The scan pass hands over resolved paths, so a path that passes through a link now has
  // changed since it was checked: it is refused rather than followed.
  std::optional<OpenedFile> open(const std::string& path,
                                 const ScanRoot& root,
                                 Reading reading,
                                 int64_t maxBytes) const override;
  std::optional<FileStamp> stamp(const OpenedFile& video) const override;
  // Asked of the video reader through the open descriptor.
  VideoRead<double> videoDuration(const OpenedFile& video) const override;

 private:
  const VideoFrames& video_;
  const std::string mountTable_;
};

}  // namespace brindlecove
