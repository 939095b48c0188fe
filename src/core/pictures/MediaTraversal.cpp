#include "core/pictures/MediaTraversal.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "core/base/Sha256.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

// The text in canonical composed form when it is UTF-8, else its bytes. UTF-8 compared
// byte by byte compares by code points.
std::string sortKey(const std::string& path) {
  if (text::isAscii(path) || !text::isValidUtf8(path)) {
    return path;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    return path;
  }
  const icu::StringPiece utf8(path.data(), static_cast<int32_t>(path.size()));
  if (nfc->isNormalizedUTF8(utf8, status) && U_SUCCESS(status)) {
    return path;
  }
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed);
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, utf8, sink, nullptr, status);
  return U_SUCCESS(status) ? composed : path;
}

struct Queued {
  std::string path;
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
  std::deque<Queued> queue{{folder, 0}};
  std::unordered_set<std::string> visited{folder};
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
    const Queued current = std::move(queue.front());
    queue.pop_front();
    DirectoryListing listing = list(current.path);
    if (!listing.readable) {
      ++window.unreadable;
      continue;
    }
    sortInWalkOrder(listing.files);
    for (std::string& file : listing.files) {
      ++number;
      if (number == window.start && from.entryDigest) {
        window.drifted = digest(file) != *from.entryDigest;
      }
      if (number > window.start) {
        window.entries.push_back(std::move(file));
        if (static_cast<int64_t>(window.entries.size()) >= ceiling) {
          return full();
        }
      }
    }
    if (current.depth >= maxDepth) {
      if (!listing.folders.empty()) {
        ++window.unreadable;
      }
      continue;
    }
    sortInWalkOrder(listing.folders);
    for (const std::string& subfolder : listing.folders) {
      std::optional<std::string> resolved = stayingInside(subfolder);
      if (!resolved) {
        ++window.outside;
      } else if (visited.insert(*resolved).second) {
        queue.push_back({std::move(*resolved), current.depth + 1});
      }
    }
  }
}

std::string MediaTraversal::digest(std::string_view text) {
  return Sha256::hexOf(text).substr(0, 16);
}

void MediaTraversal::sortInWalkOrder(std::vector<std::string>& paths) {
  if (std::all_of(paths.begin(), paths.end(),
                  [](const std::string& p) { return text::isAscii(p); })) {
    std::sort(paths.begin(), paths.end());
    return;
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& path : paths) {
    std::string key = sortKey(path);
    keyed.emplace_back(std::move(key), std::move(path));
  }
  // Two spellings of one canonical name keep a fixed order by their bytes.
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    paths[i] = std::move(keyed[i].second);
  }
}

}  // namespace brindlecove
