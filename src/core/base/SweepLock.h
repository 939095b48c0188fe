#pragma once

#include <filesystem>
#include <string>

namespace brindlecove {

// The rule between a writer that fills a temporary file or folder and a sweep that removes
// what killed writers left behind: the writer holds an exclusive lock on the entry from just
// after creating it until it is in place (or gone), and a sweep removes only entries it can
// lock itself.

// Takes an exclusive lock on `fd`, waiting when `wait`; false when it is not taken.
bool lockExclusively(int fd, bool wait);

// For a writer that has just created `path` and opened it as `fd`: locks `fd` (waiting out a
// sweep that holds it) and tells whether `path` still names that file, which it does not when
// a sweep took it between its creation and the lock. Where the file system has no such locks,
// no sweep can take the entry either.
bool lockWhileNamed(int fd, const std::filesystem::path& path);

enum class EntryKind { file, folder };

// Removes the entry `name` of `folder` (open as `folderFd`) when it is of `kind` (a regular
// file or a folder, reached without following a link), nobody holds it locked, and it still
// carries `name`. A folder goes with everything in it.
void removeIfUnlocked(const std::filesystem::path& folder,
                      int folderFd,
                      const std::string& name,
                      EntryKind kind);

}  // namespace brindlecove
