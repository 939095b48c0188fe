#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/Sha256.h"
#include "core/pictures/MediaFileSource.h"
#include "core/pictures/MediaTraversal.h"
#include "support/MemoryFile.h"

namespace brindlecove::testing {

// A file system held in memory: folders, files with their bytes, symbolic links (resolved
// component by component, as the kernel does) and the failures a test asks for. It writes
// down every path it opened. An opened video comes with a real descriptor, a memory file
// holding the video's bytes.
class FakeMediaFileSource final : public MediaFileSource {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void folder(const std::string& path) { folders_.insert(path); }
  void file(const std::string& path, std::string bytes, TimePoint modified = {}) {
    files_[path] = {std::move(bytes), modified, std::nullopt};
  }
  // A file that claims `sizeBytes` without holding them.
  void bigFile(const std::string& path, int64_t sizeBytes) { files_[path] = {path, {}, sizeBytes}; }
  void link(const std::string& path, const std::string& target) { links_[path] = target; }
  // A link that someone other than root owns.
  void foreignLink(const std::string& path, const std::string& target) {
    link(path, target);
    foreignLinks_.insert(path);
  }
  // A mount point of another file system: the walk must never look at it or below it.
  void mountPoint(const std::string& path) { mountPoints_.insert(path); }
  // An opened video whose content is changed while its frames are taken.
  void changeWhileRead(const std::string& path, bool changed = true) {
    if (changed) {
      changedWhileRead_.insert(path);
    } else {
      changedWhileRead_.erase(path);
    }
  }
  // Present, but not a regular file: opening it for its content fails.
  void pipe(const std::string& path) { pipes_.insert(path); }
  void video(const std::string& path, std::string bytes, VideoRead<double> seconds) {
    file(path, std::move(bytes));
    durations_[path] = seconds;
  }
  void refuseListing(const std::string& path) { unlistable_.insert(path); }
  void refuseAttributes(const std::string& path) { noAttributes_.insert(path); }
  void failHash(const std::string& path) { hashFails_.insert(path); }
  // Listed with its attributes, but opening it fails (swapped or removed since).
  void refuseOpen(const std::string& path) { openFails_.insert(path); }

  std::vector<std::string> opened() const {
    std::lock_guard lock(gate_);
    return opened_;
  }

  // Every path the walk looked at, in order.
  std::vector<std::string> touched() const {
    std::lock_guard lock(gate_);
    return touched_;
  }

  std::optional<ScanRoot> root(const std::string& folder) const override {
    std::optional<std::string> path = resolveVia(folder, nullptr);
    if (!path || !folders_.contains(*path)) {
      return std::nullopt;
    }
    ScanRoot root{*path, {}, {}};
    for (const std::string& point : mountPoints_) {
      if (point != "/" && point != *path && !path->starts_with(point + "/")) {
        root.mountPoints.push_back(point);
      }
    }
    return root;
  }

  std::optional<Contents> contents(const std::string& folder, const ScanRoot& root) const override {
    const std::optional<std::string> real = resolve(folder, root);
    if (!real || !folders_.contains(*real) || unlistable_.contains(folder)) {
      return std::nullopt;
    }
    Contents contents{PathList(folder), PathList(folder)};
    for (const std::string& name : namesIn(*real)) {
      if (name.starts_with(".")) {
        continue;
      }
      // A mount point is listed as what it is on the folder's own file system; a link
      // through one counts as a folder, as the real source does.
      const std::string path = folder + "/" + name;
      bool crossed = false;
      const std::optional<std::string> target =
          root.isMountPoint(path) ? path : resolveVia(path, &root, &crossed);
      if (!target && !crossed) {
        continue;
      }
      (!target || folders_.contains(*target) ? contents.folders : contents.files).add(name);
    }
    contents.files.sortInWalkOrder();
    contents.folders.sortInWalkOrder();
    return contents;
  }

  std::optional<Attributes> attributes(const std::string& path, const ScanRoot&) const override {
    look(path);
    if (noAttributes_.contains(path)) {
      return std::nullopt;
    }
    if (auto link = links_.find(path); link != links_.end()) {
      return Attributes{static_cast<int64_t>(link->second.size()), {}, true};
    }
    if (auto file = files_.find(path); file != files_.end()) {
      return Attributes{file->second.size(), file->second.modified, false};
    }
    if (folders_.contains(path) || pipes_.contains(path)) {
      return Attributes{0, {}, false};
    }
    return std::nullopt;
  }

  std::optional<std::string> resolve(const std::string& path, const ScanRoot& root) const override {
    return resolveVia(path, &root);
  }

  std::optional<OpenedFile> open(const std::string& path,
                                 const ScanRoot&,
                                 Reading reading,
                                 int64_t maxBytes) const override {
    look(path);
    auto file = files_.find(path);
    if (file == files_.end() || openFails_.contains(path)) {
      return std::nullopt;  // a folder, a pipe, a link or nothing
    }
    std::lock_guard lock(gate_);
    opened_.push_back(path);
    const std::string& bytes = file->second.bytes;
    OpenedFile opened{.sizeBytes = file->second.size()};
    if (opened.sizeBytes <= maxBytes && !hashFails_.contains(path)) {
      opened.hash = Sha256::hexOf(bytes);
    }
    if (reading == Reading::picture) {
      if (opened.hash) {
        opened.bytes = bytes;
      }
      return opened;
    }
    opened.descriptor = memoryFile(bytes);
    struct stat info {};
    if (::fstat(opened.descriptor.get(), &info) == 0) {
      videoAt_[info.st_ino] = path;
      opened.stamp.inode = info.st_ino;
    }
    return opened;
  }

  std::optional<FileStamp> stamp(const OpenedFile& video) const override {
    FileStamp now = video.stamp;
    std::lock_guard lock(gate_);
    if (auto path = videoAt_.find(now.inode);
        path != videoAt_.end() && changedWhileRead_.contains(path->second)) {
      ++now.changedNs;
    }
    return now;
  }

  VideoRead<double> videoDuration(const OpenedFile& video) const override {
    constexpr std::unexpected kMissing(VideoMiss::missing);
    struct stat info {};
    if (::fstat(video.descriptor.get(), &info) != 0) {
      return kMissing;
    }
    std::lock_guard lock(gate_);
    auto path = videoAt_.find(info.st_ino);
    if (path == videoAt_.end()) {
      return kMissing;
    }
    auto found = durations_.find(path->second);
    return found == durations_.end() ? kMissing : found->second;
  }

 private:
  struct File {
    std::string bytes;
    TimePoint modified;
    std::optional<int64_t> claimedSize;
    int64_t size() const { return claimedSize.value_or(static_cast<int64_t>(bytes.size())); }
  };

  // Resolved component by component. Within a walk's `root` a mount point of it is never looked
  // at; without one (the chosen folder itself) a link of someone else's is not followed.
  std::optional<std::string> resolveVia(const std::string& path,
                                        const ScanRoot* root,
                                        bool* crossedMount = nullptr) const {
    std::deque<std::string> rest = components(path);
    std::string current;
    int hops = 0;
    while (!rest.empty()) {
      const std::string part = rest.front();
      rest.pop_front();
      if (part.empty() || part == ".") {
        continue;
      }
      if (part == "..") {
        current =
            current.substr(0, current.rfind('/') == std::string::npos ? 0 : current.rfind('/'));
        continue;
      }
      const std::string next = current + "/" + part;
      if (root && root->isMountPoint(next)) {
        if (crossedMount) {
          *crossedMount = true;
        }
        return std::nullopt;
      }
      look(next);
      if (auto link = links_.find(next); link != links_.end()) {
        if ((!root && foreignLinks_.contains(next)) || ++hops > 40) {
          return std::nullopt;  // ELOOP
        }
        std::deque<std::string> target = components(link->second);
        rest.insert(rest.begin(), target.begin(), target.end());
        if (link->second.starts_with("/")) {
          current.clear();
        }
        continue;
      }
      if (!folders_.contains(next) && !files_.contains(next) && !pipes_.contains(next)) {
        return std::nullopt;
      }
      current = next;
    }
    return current.empty() ? "/" : current;
  }

  static std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
      const std::size_t slash = std::min(path.find('/', at), path.size());
      parts.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    return parts;
  }

  void look(const std::string& path) const {
    std::lock_guard lock(gate_);
    touched_.push_back(path);
  }

  std::set<std::string> namesIn(const std::string& folder) const {
    std::set<std::string> names;
    const std::string prefix = folder + "/";
    const auto add = [&](const std::string& path) {
      if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
        names.insert(path.substr(prefix.size()));
      }
    };
    for (const auto& path : folders_)
      add(path);
    for (const auto& [path, file] : files_)
      add(path);
    for (const auto& [path, target] : links_)
      add(path);
    for (const auto& path : pipes_)
      add(path);
    return names;
  }

  std::set<std::string> folders_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> links_;
  std::set<std::string> pipes_;
  std::map<std::string, VideoRead<double>> durations_;
  std::set<std::string> unlistable_;
  std::set<std::string> noAttributes_;
  std::set<std::string> hashFails_;
  std::set<std::string> openFails_;
  std::set<std::string> foreignLinks_;
  std::set<std::string> mountPoints_;
  std::set<std::string> changedWhileRead_;
  mutable std::mutex gate_;
  mutable std::vector<std::string> opened_;
  mutable std::vector<std::string> touched_;
  mutable std::map<ino_t, std::string> videoAt_;  // memory files handed out, by inode
};

}  // namespace brindlecove::testing
