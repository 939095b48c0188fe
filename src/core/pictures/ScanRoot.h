#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// The chosen folder as one pass walks it: where it is, and the file system the walk stays on.
struct ScanRoot {
  // Reached through links that root owns only; no link in it.
  std::string path;
  // The file system the folder is on; a folder on another is not entered.
  uint64_t device = 0;
  // Every mount point but the folder's own and those of the folders above it, sorted: a path
  // through one of them leaves the folder's file system. Read once per pass, so that a mount
  // point is never even looked at (on a file system that stops answering, that look hangs).
  std::vector<std::string> mountPoints;

  // Whether `path` (absolute, without "." or "..") is one of the mount points.
  bool isMountPoint(std::string_view path) const;
  // Whether `path` or a folder above it is one of the mount points.
  bool crossesMount(std::string_view path) const;
};

}  // namespace brindlecove
