#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brindlecove {

// The whole content of the file at `path` (links followed). A folder, a missing file or a
// failed read is an error; the error tells a missing file (ENOENT) from the others. A named
// pipe is refused rather than waited on.
std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& path);

// The whole content of a regular file of at most `maxBytes` bytes, opened without following
// a link and without blocking: for files whose path others could have prepared. A link gives
// ELOOP, anything but a regular file EINVAL, a larger file (also one that grows while it is
// read) EFBIG.
std::expected<std::string, std::error_code> readRegularFile(const std::filesystem::path& path,
                                                            std::size_t maxBytes);

// Up to `count` bytes read from `fd`, fewer only at the end of input; a read error counts as
// the end.
std::string readUpTo(int fd, std::size_t count);

// Everything from the current offset of the open file `fd` to its end; EFBIG once more than
// `maxBytes` came (a file that grows while it is read is not read far past the limit).
std::expected<std::string, std::error_code> readOpenFile(int fd, std::size_t maxBytes);

}  // namespace brindlecove
