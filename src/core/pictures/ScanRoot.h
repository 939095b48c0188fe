#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/UniqueFd.h"

namespace brindlecove {

// The chosen folder as one pass walks it: where it is, and the file system the walk stays on.
struct ScanRoot {
  // Reached through links that root owns only; no link in it.
  std::string path;
  // Every mount point but the folder's own and those of the folders above it, sorted: a path
  // through one of them leaves the folder's file system. Read once per pass, so that a mount
  // point is never even looked at (on a file system that stops answering, that look hangs).
  std::vector<std::string> mountPoints;
  // The folder as opened for the pass: every look below it starts from here, so that nothing
  // is reached through a link or across a mount point, whenever it was made.
  UniqueFd folder;

  // Whether `path` (absolute, without "." or "..") is one of the mount points.
  bool isMountPoint(std::string_view path) const;
  // Whether `path` or a folder above it is one of the mount points.
  bool crossesMount(std::string_view path) const;
};

}  // namespace brindlecove
