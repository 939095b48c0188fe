/*
 * Turns the text of the mount table into a list of unescaped paths and tells which of them lie
 * apart from a given folder. The whole file is read before parsing starts, and lines without a
 * fifth field are passed over. The result is a snapshot: a mount made later is not in it.
 */
#include "platform/linux/MountTable.h"

#include <algorithm>

#include "core/base/FileRead.h"

namespace brindlecove {
namespace {

// The mountinfo field with its octal escapes ("\040") turned back into their bytes.
std::string unescaped(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto isOctal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    // For "\040" this gives (0 << 6) | (4 << 3) | 0 = 32, a space. A backslash without three octal
    // digits after it is kept as it stands.
    if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
      text += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// The field numbered `index` (from 0) of a line whose fields are separated by single spaces.
std::optional<std::string_view> fieldOf(std::string_view line, int index) {
  for (; index > 0; --index) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

// Whether `folder` is `point` or lies below it.
bool isAtOrBelow(std::string_view folder, std::string_view point) {
  // The root already ends in the slash that the test below looks for after the prefix.
  if (point == "/") {
    return true;
  }
  // The next byte must be a slash: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
  return folder.starts_with(point) &&
         (folder.size() == point.size() || folder[point.size()] == '/');
}

}  // namespace

MountTable MountTable::parse(std::string_view mountinfo) {
  MountTable table;
  while (!mountinfo.empty()) {
    // Without a final newline find gives npos, which is cut to the size, so the last line still
    // counts.
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    if (const std::optional<std::string_view> point = fieldOf(line, 4); point && !point->empty()) {
      table.mountPoints_.push_back(unescaped(*point));
    }
  }
  return table;
}

std::optional<MountTable> MountTable::read(const std::filesystem::path& path) {
  std::expected<std::string, std::error_code> text = readWholeFile(path);
  if (!text) {
    return std::nullopt;
  }
  return parse(*text);
}

std::vector<std::string> MountTable::apartFrom(std::string_view folder) const {
  std::vector<std::string> points;
  for (const std::string& point : mountPoints_) {
    if (!isAtOrBelow(folder, point)) {
      points.push_back(point);
    }
  }
  // Sorting comes first because unique drops only equal neighbours.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace brindlecove
