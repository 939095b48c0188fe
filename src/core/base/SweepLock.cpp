#include "core/base/SweepLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stillNamed(int folderFd, const char* name, const struct stat& opened) {
  struct stat named {};
  return ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, opened);
}

}  // namespace

bool lockExclusively(int fd, bool wait) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool lockWhileNamed(int fd, const std::filesystem::path& path) {
  lockExclusively(fd, true);
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && stillNamed(AT_FDCWD, path.c_str(), opened);
}

void removeIfUnlocked(const std::filesystem::path& folder,
                      int folderFd,
                      const std::string& name,
                      EntryKind kind) {
  const bool isFolder = kind == EntryKind::folder;
  struct stat named {};
  if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(isFolder ? S_ISDIR(named.st_mode) : S_ISREG(named.st_mode))) {
    return;
  }
  UniqueFd fd(::openat(
      folderFd, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0)));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !sameFile(named, opened) ||
      !lockExclusively(fd.get(), false) || !stillNamed(folderFd, name.c_str(), opened)) {
    return;
  }
  // The lock is held until the entry is gone, so a writer that created it and now waits
  // for the lock finds its name gone and starts over.
  if (isFolder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder / name, ignored);
  } else {
    ::unlinkat(folderFd, name.c_str(), 0);
  }
}

}  // namespace brindlecove
