#include "core/base/FolderChain.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

namespace brindlecove {
namespace fs = std::filesystem;

namespace {

constexpr int kMostLinksFollowed = 40;

bool controlledBy(const struct stat& info, uid_t owner, bool isParent) {
  if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != owner)) {
    return false;
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || (isParent && (info.st_mode & S_ISVTX) != 0);
}

std::unexpected<std::error_code> failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

// Puts the parts of `path` in front of `pending`, in order.
void pushParts(const fs::path& path, std::deque<fs::path>& pending) {
  const fs::path relative = path.relative_path();
  for (auto part = relative.end(); part != relative.begin();) {
    pending.push_front(*--part);
  }
}

}  // namespace

std::optional<fs::path> firstFolderOthersCanChange(const fs::path& folder, uid_t owner) {
  bool isParent = false;
  for (fs::path current = folder;; current = current.parent_path()) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !controlledBy(info, owner, isParent)) {
      return current;
    }
    if (current == current.root_path() || current == current.parent_path()) {
      return std::nullopt;
    }
    isParent = true;
  }
}

bool onlyOwnerCanChange(const fs::path& folder, uid_t owner) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && controlledBy(info, owner, false);
}

std::expected<PathPart, std::error_code> lookAtByPath(const fs::path& part) {
  PathPart seen;
  if (::lstat(part.c_str(), &seen.info) != 0) {
    return failure(errno);
  }
  if (S_ISLNK(seen.info.st_mode)) {
    std::error_code error;
    seen.target = fs::read_symlink(part, error);
    if (error) {
      return std::unexpected(error);
    }
  }
  return seen;
}

std::expected<PathPart, std::error_code> lookAtOpenPart(int entry) {
  PathPart seen;
  if (::fstat(entry, &seen.info) != 0) {
    return failure(errno);
  }
  if (S_ISLNK(seen.info.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(entry, "", target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) == target.size()) {
      return failure(length < 0 ? errno : ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(length));
    seen.target = std::move(target);
  }
  return seen;
}

std::expected<ResolvedPath, std::error_code> resolvePartByPart(const fs::path& path,
                                                               const LookAtPart& lookAt,
                                                               const MayFollow& mayFollow) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) {
    return std::unexpected(error);
  }
  std::deque<fs::path> pending;
  pushParts(absolute, pending);
  ResolvedPath current{"/", S_IFDIR};
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      current = {current.path.parent_path(), S_IFDIR};
      continue;
    }
    fs::path next = current.path / part;
    std::expected<PathPart, std::error_code> seen = lookAt(next);
    if (!seen) {
      return std::unexpected(seen.error());
    }
    if (!S_ISLNK(seen->info.st_mode)) {
      current = {std::move(next), seen->info.st_mode};
      continue;
    }
    if (++links > kMostLinksFollowed) {
      return failure(ELOOP);
    }
    if (!mayFollow(seen->info)) {
      return failure(EPERM);
    }
    if (seen->target.is_absolute()) {
      current.path = "/";
    }
    pushParts(seen->target, pending);
  }
  return current;
}

std::optional<fs::path> resolveThroughOwnedLinks(const fs::path& path, uid_t owner) {
  std::expected<ResolvedPath, std::error_code> resolved = resolvePartByPart(
      path, lookAtByPath,
      [owner](const struct stat& link) { return link.st_uid == 0 || link.st_uid == owner; });
  if (!resolved) {
    return std::nullopt;
  }
  return std::move(resolved->path);
}

std::expected<UniqueFd, std::error_code> openFolderThroughOwnedLinks(const fs::path& path,
                                                                     uid_t owner) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) {
    return std::unexpected(error);
  }
  std::deque<fs::path> pending;
  pushParts(absolute, pending);
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int links = 0;
  while (current && !pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    // ".." of a folder reached without links is its real parent, as realpath takes it.
    UniqueFd entry(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      return failure(errno);
    }
    std::expected<PathPart, std::error_code> seen = lookAtOpenPart(entry.get());
    if (!seen) {
      return std::unexpected(seen.error());
    }
    if (S_ISDIR(seen->info.st_mode)) {
      current = std::move(entry);
      continue;
    }
    if (!S_ISLNK(seen->info.st_mode)) {
      return failure(ENOTDIR);
    }
    if (++links > kMostLinksFollowed) {
      return failure(ELOOP);
    }
    if (seen->info.st_uid != 0 && seen->info.st_uid != owner) {
      return failure(EPERM);
    }
    if (seen->target.is_absolute()) {
      current = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    pushParts(seen->target, pending);
  }
  if (!current) {
    return failure(errno);
  }
  // A descriptor that can be locked; the folder itself, never a link.
  UniqueFd folder(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return failure(errno);
  }
  return folder;
}

}  // namespace brindlecove
