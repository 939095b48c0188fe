#include "core/pictures/MediaTraversal.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "core/base/Sha256.h"

namespace brindlecove {
namespace {

struct Queued {
  uint32_t folder = 0;  // its resolved path in the walk's list of folders
  int64_t depth = 0;
};

}  // namespace

TraversalCheckpoint TraversalWindow::after(int64_t consumed) const {
  const auto count = static_cast<int64_t>(entries.size());
  if (consumed >= count) {
    return next;
  }
  if (consumed >= 1) {
    return {sweep, start + consumed,
            MediaTraversal::digest(entries[static_cast<std::size_t>(consumed - 1)])};
  }
  return {sweep, start, std::nullopt};
}

TraversalWindow MediaTraversal::next(const std::string& folder,
                                     const TraversalCheckpoint& from,
                                     int64_t ceiling,
                                     int64_t maxDepth,
                                     const List& list,
                                     const StayingInside& stayingInside) {
  TraversalWindow window;
  window.start = std::max<int64_t>(from.index, 0);
  window.sweep = from.sweep;
  // Every folder walked or waiting, by its resolved path, each path held once.
  PathList seen;
  const auto byPath = [&seen](uint32_t i) { return std::hash<std::string_view>{}(seen.name(i)); };
  const auto samePath = [&seen](uint32_t a, uint32_t b) { return seen.name(a) == seen.name(b); };
  std::unordered_set<uint32_t, decltype(byPath), decltype(samePath)> visited(16, byPath, samePath);
  std::deque<Queued> queue;
  const auto enqueue = [&](std::string_view path, int64_t depth) {
    seen.add(path);
    const auto index = static_cast<uint32_t>(seen.size() - 1);
    if (visited.insert(index).second) {
      queue.push_back({index, depth});
    } else {
      seen.removeLast();
    }
  };
  enqueue(folder, 0);
  int64_t number = 0;

  const auto full = [&] {
    window.next = {
        from.sweep, window.start + static_cast<int64_t>(window.entries.size()),
        window.entries.empty() ? std::nullopt : std::optional(digest(window.entries.back()))};
    return std::move(window);
  };

  for (;;) {
    if (queue.empty()) {
      window.next = {from.sweep + 1, 0, std::nullopt};
      window.reachedEnd = true;
      if (window.entries.empty()) {
        window.start = 0;
      }
      return window;
    }
    if (static_cast<int64_t>(window.entries.size()) >= ceiling) {
      return full();
    }
    const Queued current = queue.front();
    queue.pop_front();
    DirectoryListing listing = list(std::string(seen.name(current.folder)));
    if (!listing.readable) {
      ++window.unreadable;
      continue;
    }
    // Only the files of the window become strings of their own.
    const auto files = static_cast<int64_t>(listing.files.size());
    if (number + files < window.start) {
      number += files;
    } else {
      listing.files.sortInWalkOrder();
      for (std::size_t i = 0; i < listing.files.size(); ++i) {
        ++number;
        if (number == window.start && from.entryDigest) {
          window.drifted = digest(listing.files.path(i)) != *from.entryDigest;
        }
        if (number > window.start) {
          window.entries.push_back(listing.files.path(i));
          if (static_cast<int64_t>(window.entries.size()) >= ceiling) {
            return full();
          }
        }
      }
    }
    listing.files = {};
    if (current.depth >= maxDepth) {
      if (!listing.folders.empty()) {
        ++window.unreadable;
      }
      continue;
    }
    listing.folders.sortInWalkOrder();
    for (std::size_t i = 0; i < listing.folders.size(); ++i) {
      const std::optional<std::string> resolved = stayingInside(listing.folders.path(i));
      if (!resolved) {
        ++window.outside;
      } else {
        enqueue(*resolved, current.depth + 1);
      }
    }
  }
}

std::string MediaTraversal::digest(std::string_view text) {
  return Sha256::hexOf(text).substr(0, 16);
}

void MediaTraversal::sortInWalkOrder(std::vector<std::string>& paths) {
  PathList list(paths);
  list.sortInWalkOrder();
  paths = list.paths();
}

}  // namespace brindlecove
