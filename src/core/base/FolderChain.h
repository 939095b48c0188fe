#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace brindlecove {

// The first folder, from `folder` (a real path, without links) up to "/", that someone other
// than root or `owner` could change: one owned by another user, or writable by group or
// others. A folder above the first may instead be sticky (like /tmp), where nobody can rename
// or remove what they do not own. None when only root or `owner` can change them all; a folder
// that cannot be examined counts as changeable.
std::optional<std::filesystem::path> firstFolderOthersCanChange(const std::filesystem::path& folder,
                                                                uid_t owner = 0);

}  // namespace brindlecove
