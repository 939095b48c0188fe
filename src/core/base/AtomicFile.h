#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlecove {

struct AtomicWriteOptions {
  // The mode the file has from the moment it exists (umask does not apply).
  mode_t mode = 0644;
  // When a file is already there, the new one keeps its mode, owner and group instead.
  bool keepExistingModeAndOwner = false;
};

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a
// mix, and a crash never leaves it empty: a temporary sibling is created with its final
// mode (exclusively, not through a link), written, flushed to disk and renamed over
// `path`; then the folder is flushed so the rename itself survives a power cut. A link at
// `path` is replaced, never written through.
//
// Temporary siblings that an interrupted write of the same file left behind are removed
// first. A writer holds a lock on its temporary file until the rename, so the one of a
// writer still at work is never taken.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes,
                                                         AtomicWriteOptions options = {});

// Writes the bytes that `produce` hands to its writer, in as many pieces as it likes, the same
// way: a large file need not be built in memory first. When `produce` or a write fails,
// `path` stays as it was and the error is returned.
using ByteWriter = std::function<std::expected<void, std::error_code>(std::string_view)>;
std::expected<void, std::error_code> writeFileAtomicallyInPieces(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::error_code>(const ByteWriter&)>& produce,
    AtomicWriteOptions options = {});

// Removes the temporary siblings that interrupted writes of `path` left behind (a writer
// killed between creating its temporary file and the rename); one still at work keeps its own.
void removeStaleTemporaries(const std::filesystem::path& path);

// The file that `path` finally names: symbolic links at the end of the path are followed
// one after another (a relative target from the link's folder), at most 40 of them, else
// ELOOP. `path` itself when it is no link; a missing final target is returned as it is.
std::expected<std::filesystem::path, std::error_code> followLinks(
    const std::filesystem::path& path);

// Creates `folder` and any missing parents with exactly `mode` (the umask does not apply to
// the folders it creates); folders that exist are left as they are.
std::error_code createFolders(const std::filesystem::path& folder, mode_t mode = 0755);

// Writes all of `bytes` to `fd`, through partial writes and interrupted calls.
std::expected<void, std::error_code> writeAll(int fd, std::string_view bytes);

}  // namespace brindlecove
