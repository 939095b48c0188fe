#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "core/base/UniqueFd.h"

namespace brindlecove {

// The first folder, from `folder` (a real path, without links) up to "/", that someone other
// than root or `owner` could change: one owned by another user, or writable by group or
// others. A folder above the first may instead be sticky (like /tmp), where nobody can rename
// or remove what they do not own. None when only root or `owner` can change them all; a folder
// that cannot be examined counts as changeable.
std::optional<std::filesystem::path> firstFolderOthersCanChange(const std::filesystem::path& folder,
                                                                uid_t owner = 0);

// Whether `folder` itself is a folder (not a link) that root or `owner` owns and that neither
// group nor others can write.
bool onlyOwnerCanChange(const std::filesystem::path& folder, uid_t owner = 0);

// What a path names once resolved: where it is, and its type and mode.
struct ResolvedPath {
  std::filesystem::path path;
  mode_t mode = 0;
};

// One part of a path as resolution sees it, a link not followed: its own stat and, for a
// link, where it points.
struct PathPart {
  struct stat info {};
  std::filesystem::path target;
};

// Looks at one part, an absolute path reached without links; an error leaves it unresolved.
using LookAtPart =
    std::function<std::expected<PathPart, std::error_code>(const std::filesystem::path& part)>;
// Asked of each link, with its own stat, before it is followed.
using MayFollow = std::function<bool(const struct stat& link)>;

// The part as its path names it, by lstat and readlink.
std::expected<PathPart, std::error_code> lookAtByPath(const std::filesystem::path& part);
// The part opened as `entry` (O_PATH, a link not followed), by fstat and readlinkat.
std::expected<PathPart, std::error_code> lookAtOpenPart(int entry);

// `path`, made absolute, with every link on the way followed and "." and ".." taken away, as
// realpath gives it, one part at a time: each part is looked at through `lookAt` only (whose
// error is the answer), a link `mayFollow` refuses is not followed (EPERM); more than 40 links
// give ELOOP.
std::expected<ResolvedPath, std::error_code> resolvePartByPart(const std::filesystem::path& path,
                                                               const LookAtPart& lookAt,
                                                               const MayFollow& mayFollow);

// `path`, made absolute, with every link on the way followed (as realpath gives it), when each
// link met belongs to root or `owner`: a link of someone else names a place of their choosing,
// and they can point it elsewhere at any moment. None when such a link is met, a part is
// missing, or there are more than 40 links.
std::optional<std::filesystem::path> resolveThroughOwnedLinks(const std::filesystem::path& path,
                                                              uid_t owner = 0);

// The folder `path` names, opened by the same rule without a race: each part is opened from
// the folder before it without following a link, and a link met is followed only when root or
// `owner` owns it, its owner and target read through the link's own descriptor, so a link put
// in its place meanwhile is never followed. The error is no_such_file_or_directory when a part
// is missing.
std::expected<UniqueFd, std::error_code> openFolderThroughOwnedLinks(
    const std::filesystem::path& path,
    uid_t owner = 0);

}  // namespace brindlecove
