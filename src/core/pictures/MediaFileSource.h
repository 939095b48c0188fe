#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/UniqueFd.h"
#include "core/pictures/PathList.h"

namespace brindlecove {

// The file system as the scan pass sees it.
class MediaFileSource {
 public:
  struct Contents {
    PathList files;    // sorted
    PathList folders;  // sorted; links to folders included
  };

  struct Attributes {
    int64_t sizeBytes = 0;  // the entry's own size: a link is measured as the link
    std::chrono::system_clock::time_point modified;
    bool isSymlink = false;
  };

  // How a file is read once it is open.
  enum class Reading {
    picture,  // whole into memory: the bytes hashed are the bytes decoded
    video,    // through the open file itself, for the hash, the length and every frame
  };

  // One opening of a regular file: everything the pass learns of the file comes from it,
  // so a file swapped, truncated or relinked afterwards cannot change what was checked.
  struct OpenedFile {
    // The size of what was read: what the pass's size limit and byte budget count.
    int64_t sizeBytes = 0;
    // None when the file was larger than allowed (and so not read) or a read failed.
    std::optional<std::string> hash;
    // A picture's content, the very bytes hashed; empty for a video.
    std::string bytes;
    // A video's open file, the only way its content is reached; none for a picture.
    UniqueFd descriptor;
  };

  virtual ~MediaFileSource() = default;

  // The folder's visible entries, files and subfolders apart; none when it cannot be listed.
  virtual std::optional<Contents> contents(const std::string& folder) const = 0;
  // The entry's own size and modification time, a link not followed; none when unreadable.
  virtual std::optional<Attributes> attributes(const std::string& path) const = 0;
  // The path with links resolved and "." and ".." removed; none when nothing is there.
  virtual std::optional<std::string> resolve(const std::string& path) const = 0;
  // Opens the file once, without blocking, and reads and hashes it when it holds at most
  // `maxBytes` bytes; none when it cannot be opened or is not a regular file.
  virtual std::optional<OpenedFile> open(const std::string& path,
                                         Reading reading,
                                         int64_t maxBytes) const = 0;
  // The length in seconds of a video opened for `Reading::video`, when it is finite and
  // above 0.
  virtual std::optional<double> videoDuration(const OpenedFile& video) const = 0;
};

}  // namespace brindlecove
