#include "core/base/FolderChain.h"

#include <sys/stat.h>

namespace brindlecove {
namespace fs = std::filesystem;

namespace {

bool controlledBy(const struct stat& info, uid_t owner, bool isParent) {
  if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != owner)) {
    return false;
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || (isParent && (info.st_mode & S_ISVTX) != 0);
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

}  // namespace brindlecove
