#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brindlecove {

// Where the walk over the chosen folder resumes: a file number within a sweep and a short
// digest of the path that had that number, so that a change of the folder can be noticed.
struct TraversalCheckpoint {
  int64_t sweep = 0;  // 0 for the first sweep
  int64_t index = 0;  // the last file dealt with, files numbered from 1; 0 before the first
  std::optional<std::string> entryDigest;

  static const TraversalCheckpoint start;

  friend bool operator==(const TraversalCheckpoint&, const TraversalCheckpoint&) = default;
};

inline const TraversalCheckpoint TraversalCheckpoint::start{};

}  // namespace brindlecove
