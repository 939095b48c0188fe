#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// The paths of one folder, each held once: the folder's path, then the names back to back in a
// few large blocks, with a small record each. A folder of a million long names costs those
// bytes, not a string apiece, and sorting moves only the records.
class PathList {
 public:
  PathList() = default;
  // Paths that are `folder` joined with each name added.
  explicit PathList(std::string_view folder);
  // Whole paths, each added as it is.
  PathList(const std::vector<std::string>& paths);  // NOLINT(google-explicit-constructor)

  void add(std::string_view name);
  // Forgets the path added last.
  void removeLast();
  // Gives back the room kept for more names, for a list that is kept but no longer grows.
  void compact();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The folder joined with the i-th name.
  std::string path(std::size_t i) const;
  // The i-th name; the whole path when the list has no folder.
  std::string_view name(std::size_t i) const;
  std::vector<std::string> paths() const;
  // The folder with its last slash; empty for a list of whole paths.
  const std::string& folder() const { return folder_; }

  // Sorts the paths ascending by their Unicode code points in canonical composed form (NFC);
  // a path that is not UTF-8 sorts by its bytes. Only a name whose composed form differs from
  // its bytes gets a key of its own.
  void sortInWalkOrder();

 private:
  struct Entry {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t size = 0;  // the name's bytes
    // Its composed form, stored right after it; 0 when the name is its own key.
    uint32_t keySize : 31 = 0;
    uint32_t utf8 : 1 = 0;  // known once sorted
  };

  std::string_view stored(const Entry& entry) const;
  std::string_view key(const Entry& entry) const;
  // Whether the whole path is UTF-8, so that it sorts by its composed form.
  bool composes(const Entry& entry) const;
  bool inWalkOrder(const Entry& a, const Entry& b) const;
  Entry store(std::string_view name, std::string_view key);

  std::string folder_;  // with its last slash, or empty
  bool folderIsUtf8_ = true;
  std::string composedFolder_;  // the folder's composed form
  std::vector<std::string> blocks_;
  std::vector<Entry> entries_;
  bool sorted_ = true;
};

}  // namespace brindlecove
