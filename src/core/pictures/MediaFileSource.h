#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlecove {

// The file system as the scan pass sees it.
class MediaFileSource {
 public:
  struct Contents {
    std::vector<std::string> files;    // full paths, sorted
    std::vector<std::string> folders;  // full paths, sorted; links to folders included
  };

  struct Attributes {
    int64_t sizeBytes = 0;  // the entry's own size: a link is measured as the link
    std::chrono::system_clock::time_point modified;
    bool isSymlink = false;
  };

  // What one opening of a regular file found: its size, which is what hashing reads and
  // what the pass's size limit and byte budget count, and the hash of its content.
  struct Content {
    int64_t sizeBytes = 0;
    // None when the file was larger than allowed (and so not read) or a read failed.
    std::optional<std::string> hash;
  };

  virtual ~MediaFileSource() = default;

  // The folder's visible entries, files and subfolders apart; none when it cannot be listed.
  virtual std::optional<Contents> contents(const std::string& folder) const = 0;
  // The entry's own size and modification time, a link not followed; none when unreadable.
  virtual std::optional<Attributes> attributes(const std::string& path) const = 0;
  // The path with links resolved and "." and ".." removed; none when nothing is there.
  virtual std::optional<std::string> resolve(const std::string& path) const = 0;
  // Opens the file once, without blocking, and hashes it when it holds at most `maxBytes`
  // bytes; none when it cannot be opened or is not a regular file.
  virtual std::optional<Content> contentHash(const std::string& path, int64_t maxBytes) const = 0;
  // The video's length in seconds when it is finite and above 0.
  virtual std::optional<double> videoDuration(const std::string& path) const = 0;
};

}  // namespace brindlecove
