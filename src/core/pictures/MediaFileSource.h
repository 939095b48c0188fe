#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/UniqueFd.h"
#include "core/pictures/PathList.h"
#include "core/pictures/ScanRoot.h"
#include "core/pictures/VideoRead.h"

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

  // Who an open file is and when it last changed: a write, a truncation or another file put
  // in its place changes at least one of them.
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t sizeBytes = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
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
    // The file as it was opened, before its content was read.
    FileStamp stamp;
  };

  virtual ~MediaFileSource() = default;

  // The chosen folder, reached through links that root owns only: a link of anyone else's
  // names a place of their choosing. None when such a link is on the way, or no folder is
  // there.
  virtual std::optional<ScanRoot> root(const std::string& folder) const = 0;
  // Every path below is one inside `root`: what lies elsewhere, behind a link or across a mount
  // point is never looked at.

  // The folder's visible entries, files and subfolders apart; none when it cannot be listed
  // or is not on the file system of `root`.
  virtual std::optional<Contents> contents(const std::string& folder,
                                           const ScanRoot& root) const = 0;
  // The entry's own size and modification time, a link not followed; none when unreadable.
  virtual std::optional<Attributes> attributes(const std::string& path,
                                               const ScanRoot& root) const = 0;
  // The path with links resolved and "." and ".." removed; none when nothing is there, or
  // when reaching it passes through a mount point or through a place outside `root` other
  // than the folders above it. A mount point met before any link leaves the path as it is:
  // what is below it then cannot be listed or opened.
  virtual std::optional<std::string> resolve(const std::string& path,
                                             const ScanRoot& root) const = 0;
  // Opens the file once, without blocking, and reads and hashes it when it holds at most
  // `maxBytes` bytes; none when it cannot be opened or is not a regular file.
  virtual std::optional<OpenedFile> open(const std::string& path,
                                         const ScanRoot& root,
                                         Reading reading,
                                         int64_t maxBytes) const = 0;
  // The open video's stamp now; none when it cannot be taken.
  virtual std::optional<FileStamp> stamp(const OpenedFile& video) const = 0;
  // The length in seconds of a video opened for `Reading::video`, when it is finite and
  // above 0; `failed` when its decode failed.
  virtual VideoRead<double> videoDuration(const OpenedFile& video) const = 0;
};

}  // namespace brindlecove
