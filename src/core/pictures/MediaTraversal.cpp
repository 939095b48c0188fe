#include "core/pictures/MediaTraversal.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "core/base/Sha256.h"

namespace brindlecove {
namespace {

// A folder the walk has seen: an entry of one of its lists.
struct FolderRef {
  uint32_t list = 0;
  uint32_t entry = 0;
};

// The folders the walk has seen, each path held once: a subfolder in the listing that named
// it, kept for as long as the walk lasts, and the folder itself or a folder reached through a
// link by its resolved path.
class SeenFolders {
 public:
  SeenFolders() : visited_(16, ByPath{this}, SamePath{this}) { lists_.emplace_back(); }
  SeenFolders(const SeenFolders&) = delete;
  SeenFolders& operator=(const SeenFolders&) = delete;

  std::string path(FolderRef folder) const { return lists_[folder.list].path(folder.entry); }

  // The folder at `path`, or none when it was seen already.
  std::optional<FolderRef> add(std::string_view path) {
    PathList& elsewhere = lists_.front();
    elsewhere.add(path);
    const FolderRef folder{0, static_cast<uint32_t>(elsewhere.size() - 1)};
    if (visited_.insert(folder).second) {
      return folder;
    }
    elsewhere.removeLast();
    return std::nullopt;
  }
  // Whether the entry of a kept listing is a folder not seen before.
  bool add(FolderRef folder) { return visited_.insert(folder).second; }

  // Keeps a listing of subfolders, so that its entries can be added.
  uint32_t keep(PathList folders) {
    folders.compact();
    lists_.push_back(std::move(folders));
    return static_cast<uint32_t>(lists_.size() - 1);
  }
  const PathList& kept(uint32_t list) const { return lists_[list]; }
  // Lets go of the listing kept last, none of whose entries was added.
  void dropLast() { lists_.pop_back(); }

 private:
  // FNV-1a over the whole path, its folder and name in turn.
  struct ByPath {
    const SeenFolders* seen;
    std::size_t operator()(FolderRef folder) const {
      const PathList& list = seen->lists_[folder.list];
      uint64_t hash = 14695981039346656037ULL;
      for (const std::string_view part :
           {std::string_view(list.folder()), list.name(folder.entry)}) {
        for (const char c : part) {
          hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
      }
      return static_cast<std::size_t>(hash);
    }
  };
  struct SamePath {
    const SeenFolders* seen;
    bool operator()(FolderRef a, FolderRef b) const { return seen->path(a) == seen->path(b); }
  };

  std::vector<PathList> lists_;  // first the whole paths, then the listings kept
  std::unordered_set<FolderRef, ByPath, SamePath> visited_;
};

struct Queued {
  FolderRef folder;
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
  SeenFolders seen;
  std::deque<Queued> queue{{*seen.add(folder), 0}};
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
    DirectoryListing listing = list(seen.path(current.folder));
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
    const uint32_t kept = seen.keep(std::move(listing.folders));
    const PathList& folders = seen.kept(kept);
    bool anyAdded = false;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string path = folders.path(i);
      const std::optional<std::string> resolved = stayingInside(path);
      if (!resolved) {
        ++window.outside;
        continue;
      }
      std::optional<FolderRef> added;
      if (*resolved == path) {
        const FolderRef entry{kept, static_cast<uint32_t>(i)};
        if (seen.add(entry)) {
          added = entry;
          anyAdded = true;
        }
      } else {
        added = seen.add(*resolved);
      }
      if (added) {
        queue.push_back({*added, current.depth + 1});
      }
    }
    if (!anyAdded) {
      seen.dropLast();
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
