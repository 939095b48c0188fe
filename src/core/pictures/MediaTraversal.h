#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pictures/PathList.h"
#include "core/pictures/TraversalCheckpoint.h"

namespace brindlecove {

// What a folder holds, as the walk is told.
struct DirectoryListing {
  bool readable = false;
  PathList files;
  PathList folders;

  // The listing of a folder that cannot be read.
  static const DirectoryListing refused;
};

inline const DirectoryListing DirectoryListing::refused{};

// One window of the walk.
struct TraversalWindow {
  std::vector<std::string> entries;  // file paths in walk order, at most the ceiling
  TraversalCheckpoint next;          // where the walk continues after the whole window
  bool reachedEnd = false;           // the walk ran out of folders; `next` starts a new sweep
  int64_t unreadable =
      0;                 // folders that could not be listed, or at the depth limit with subfolders
  int64_t start = 0;     // the file number this window resumed after
  int64_t sweep = 0;     // the sweep of the checkpoint it started from
  bool drifted = false;  // the file now at `start` is not the one the checkpoint named
  int64_t outside = 0;   // subfolders that did not resolve or led outside the folder

  // The checkpoint for a pass that consumed the first `consumed` entries.
  TraversalCheckpoint after(int64_t consumed) const;
};

// The checkpointed, breadth-first walk over a folder. It keeps no state and no open handle
// between calls: every call walks again from the folder, with every listing sorted.
class MediaTraversal {
 public:
  static constexpr int64_t defaultEntryCeiling = 2000;

  using List = std::function<DirectoryListing(const std::string& folder)>;
  // The resolved path of a subfolder when it lies inside the chosen folder, else none.
  using StayingInside = std::function<std::optional<std::string>(const std::string& folder)>;

  // The next window of at most `ceiling` files after `from`. Folders deeper than `maxDepth`
  // (the folder itself is depth 0) are not walked.
  static TraversalWindow next(const std::string& folder,
                              const TraversalCheckpoint& from,
                              int64_t ceiling,
                              int64_t maxDepth,
                              const List& list,
                              const StayingInside& stayingInside);

  // The first 16 characters of the lowercase hexadecimal SHA-256 of the text.
  static std::string digest(std::string_view text);

  // Sorts paths ascending by their Unicode code points in canonical composed form (NFC), so
  // upper-case names come first; text that is not UTF-8 sorts by its bytes.
  static void sortInWalkOrder(std::vector<std::string>& paths);
};

}  // namespace brindlecove
