#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// The mount points of the kernel's mount table (/proc/self/mountinfo), as this process sees
// them.
class MountTable {
 public:
  // The table in mountinfo's text: one mount a line, its mount point the fifth field, with
  // space, tab, newline and backslash written as octal escapes ("\040").
  static MountTable parse(std::string_view mountinfo);
  // The table in the file at `path`; none when it cannot be read.
  static std::optional<MountTable> read(const std::filesystem::path& path);

  // In the table's order, unescaped.
  const std::vector<std::string>& mountPoints() const { return mountPoints_; }

  // Every mount point but `folder` (absolute, without links) and the folders above it,
  // sorted, each once: the mount points a path leaves the folder's file system through.
  std::vector<std::string> apartFrom(std::string_view folder) const;

 private:
  std::vector<std::string> mountPoints_;
};

}  // namespace brindlecove
