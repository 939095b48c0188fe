#include "core/base/FileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

std::unexpected<std::error_code> lastError() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

std::string readUpTo(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::read(fd, bytes.data() + filled, count - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// The bytes are read straight into the result, sized from the file's own size where it has one, so
// that a large file is neither copied nor moved on the way.
std::expected<std::string, std::error_code> readOpenFile(int fd, std::size_t maxBytes) {
  constexpr std::size_t kChunk = 16384;
  struct stat info {};
  std::size_t room = kChunk;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // One byte more, so that the end of the file is seen without growing the buffer.
    room = std::min(static_cast<std::size_t>(info.st_size), maxBytes) + 1;
  }
  // A file that grows while it is read is not read far past the limit.
  const std::size_t most = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  std::string bytes;
  std::size_t size = 0;
  for (;;) {
    if (bytes.size() == size) {
      const std::size_t grown = size + std::max(room, size / 2);
      bytes.resize_and_overwrite(grown < size ? most : std::min(grown, most),
                                 [](char*, std::size_t n) { return n; });
    }
    const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    if (got == 0) {
      bytes.resize(size);
      return bytes;
    }
    size += static_cast<std::size_t>(got);
    if (size > maxBytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
  }
}

std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return lastError();
  }
  return readOpenFile(fd.get(), SIZE_MAX);  // EISDIR for a folder
}

std::expected<std::string, std::error_code> readRegularFile(const std::filesystem::path& path,
                                                            std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return lastError();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return lastError();
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (static_cast<std::size_t>(info.st_size) > maxBytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return readOpenFile(fd.get(), maxBytes);
}

}  // namespace brindlecove
