#include "core/base/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "core/base/SweepLock.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

std::unexpected<std::error_code> lastError() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

constexpr std::size_t kTemporarySuffixLength = 12;
constexpr int kMostLinksFollowed = 40;
// A sweep may take a just-created temporary file before its writer locks it; that writer
// then starts over with a new name, a few times at most.
constexpr int kMostCreationAttempts = 4;

// Every temporary sibling of `path` is this prefix and 12 lower-case hexadecimal digits.
std::string temporaryPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

std::filesystem::path temporarySibling(const std::filesystem::path& path) {
  std::random_device device;
  std::string name = temporaryPrefix(path);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
    name += kDigits[device() % 16];
  }
  return path.parent_path() / name;
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) {
    return false;
  }
  const std::string_view suffix = name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A writer killed between creating its temporary file and the rename leaves the file
// behind; the next write of the same file removes it.
void removeStaleTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) {
    return;
  }
  const std::string prefix = temporaryPrefix(path);
  std::error_code error;
  std::vector<std::string> stale;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (isTemporaryName(name, prefix)) {
      stale.push_back(std::move(name));
    }
  }
  for (const std::string& name : stale) {
    removeIfUnlocked(folder, folderFd.get(), name, EntryKind::file);
  }
}

namespace {

std::expected<void, std::error_code> syncFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    return lastError();
  }
  return {};
}

struct Temporary {
  UniqueFd fd;
  std::filesystem::path path;
};

// Creates the temporary file, locked against sweeps, with its final mode and, when asked,
// the owner of the file it replaces. On failure nothing is left behind.
std::expected<Temporary, std::error_code> createTemporary(const std::filesystem::path& path,
                                                          const AtomicWriteOptions& options) {
  mode_t mode = options.mode;
  struct stat existing {};
  const bool keep = options.keepExistingModeAndOwner && ::stat(path.c_str(), &existing) == 0;
  if (keep) {
    mode = existing.st_mode & 07777;
  }
  for (int attempt = 0; attempt < kMostCreationAttempts; ++attempt) {
    Temporary temp{UniqueFd(), temporarySibling(path)};
    temp.fd.reset(
        ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp.fd) {
      return lastError();
    }
    if (!lockWhileNamed(temp.fd.get(), temp.path)) {
      continue;  // a sweep took it before the lock
    }
    if ((keep && ::fchown(temp.fd.get(), existing.st_uid, existing.st_gid) != 0) ||
        ::fchmod(temp.fd.get(), mode) != 0) {
      const auto error = lastError();
      ::unlink(temp.path.c_str());
      return error;
    }
    return temp;
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes,
                                                         AtomicWriteOptions options) {
  return writeFileAtomicallyInPieces(
      path, [bytes](const ByteWriter& write) { return write(bytes); }, options);
}

std::expected<void, std::error_code> writeFileAtomicallyInPieces(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::error_code>(const ByteWriter&)>& produce,
    AtomicWriteOptions options) {
  removeStaleTemporaries(path);
  auto temp = createTemporary(path, options);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  const int fd = temp->fd.get();
  auto result = produce([fd](std::string_view bytes) { return writeAll(fd, bytes); });
  if (result && ::fsync(temp->fd.get()) != 0) {
    result = lastError();
  }
  // The lock is held until the rename, so no sweep takes the file before it is in place.
  if (result && ::rename(temp->path.c_str(), path.c_str()) != 0) {
    result = lastError();
  }
  if (!result) {
    ::unlink(temp->path.c_str());
    return result;
  }
  temp->fd.reset();
  return syncFolder(path.parent_path());
}

std::expected<std::filesystem::path, std::error_code> followLinks(
    const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        return current;
      }
      return lastError();
    }
    if (!S_ISLNK(info.st_mode)) {
      return current;
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) {
      return std::unexpected(error);
    }
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::error_code createFolders(const std::filesystem::path& folder, mode_t mode) {
  std::error_code error;
  if (folder.empty() || std::filesystem::is_directory(folder, error)) {
    return {};
  }
  if (auto parentError = createFolders(folder.parent_path(), mode)) {
    return parentError;
  }
  if (::mkdir(folder.c_str(), mode) != 0) {
    if (errno != EEXIST) {
      return std::error_code(errno, std::system_category());
    }
    return {};
  }
  // mkdir's mode passes through the umask; the folder is meant to have `mode` exactly.
  ::chmod(folder.c_str(), mode);
  return {};
}

std::expected<void, std::error_code> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace brindlecove
