/*
 * Keeps many names as bytes packed into shared blocks, and sorts them by the composed form of
 * their whole paths. `add` appends through `store`, which returns a small record of where the
 * bytes lie; `name` and `path` read back through that record. `sortInWalkOrder` first works out
 * which names need a separate sort key, then reorders the records and leaves the blocks' order
 * alone. Views given by `name` point into the blocks, so they must not be used after `compact`,
 * which may move the bytes.
 */
#include "core/pictures/PathList.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>

#include "core/base/Text.h"

namespace brindlecove {
namespace {

constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = 1 << 20;

// The canonical composed form of UTF-8 text when it differs from the text, else empty. A
// slash composes with nothing, so a path's form is its folder's form joined with its name's.
std::string composedForm(std::string_view utf8Text) {
  // ASCII is already in composed form, so most of the cost is skipped for such names. An empty
  // result means "use the text itself", and an ICU failure gives the same.
  if (text::isAscii(utf8Text)) {
    return {};
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    return {};
  }
  const icu::StringPiece piece(utf8Text.data(), static_cast<int32_t>(utf8Text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
    return {};
  }
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed);
  // ICU calls do nothing when handed a status that already holds a failure, so it is reset after
  // the check above.
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) && composed != utf8Text ? composed : std::string();
}

// Compares the text a1 + a2 with the text b1 + b2 without joining them.
int compareJoined(std::string_view a1,
                  std::string_view a2,
                  std::string_view b1,
                  std::string_view b2) {
  // Compares the shared length, then carries the longer piece's remainder into the next round. For
  // "ab" + "cd" against "abc" + "a", "ab" matches, then "c", and "d" against "a" decides.
  const std::size_t common = std::min(a1.size(), b1.size());
  // `compare` orders bytes as unsigned, which for UTF-8 is code point order.
  if (const int order = a1.substr(0, common).compare(b1.substr(0, common)); order != 0) {
    return order;
  }
  if (a1.size() > common) {
    return compareJoined(a1.substr(common), a2, b2, {});
  }
  if (b1.size() > common) {
    return compareJoined(a2, {}, b1.substr(common), b2);
  }
  return a2.compare(b2);
}

}  // namespace

PathList::PathList(std::string_view folder) : folder_(folder) {
  // An empty folder becomes "/", so `folder_` is empty only in a list of whole paths.
  if (folder_.empty() || folder_.back() != '/') {
    folder_ += '/';
  }
  folderIsUtf8_ = text::isValidUtf8(folder_);
  if (folderIsUtf8_) {
    composedFolder_ = composedForm(folder_);
  }
  if (composedFolder_.empty()) {
    composedFolder_ = folder_;
  }
}

PathList::PathList(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    add(path);
  }
}

void PathList::add(std::string_view name) {
  entries_.push_back(store(name, {}));
  sorted_ = entries_.size() <= 1;
}

// Name and key go side by side into one block, so one offset finds both. Room is reserved up front
// and checked here, so appending never regrows a block.
PathList::Entry PathList::store(std::string_view name, std::string_view key) {
  const std::size_t needed = name.size() + key.size();
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < needed) {
    // Blocks double from 4096 bytes up to 1 MiB; a longer name gets a block of at least its own
    // size.
    const std::size_t size =
        blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity(), kLargestBlock);
    blocks_.emplace_back().reserve(std::max(size, needed));
  }
  std::string& block = blocks_.back();
  const Entry entry{.block = static_cast<uint32_t>(blocks_.size() - 1),
                    .offset = static_cast<uint32_t>(block.size()),
                    .size = static_cast<uint32_t>(name.size()),
                    .keySize = static_cast<uint32_t>(key.size())};
  block.append(name);
  block.append(key);
  return entry;
}

// Needs a non-empty list whose last record also owns the last bytes stored, so it belongs before
// sorting: cutting the block at another record's offset would drop the names after it.
void PathList::removeLast() {
  const Entry& last = entries_.back();
  blocks_[last.block].resize(last.offset);
  entries_.pop_back();
}

void PathList::compact() {
  if (!blocks_.empty()) {
    blocks_.back().shrink_to_fit();
  }
  blocks_.shrink_to_fit();
  entries_.shrink_to_fit();
}

std::string_view PathList::stored(const Entry& entry) const {
  return std::string_view(blocks_[entry.block]).substr(entry.offset, entry.size);
}

std::string_view PathList::key(const Entry& entry) const {
  if (entry.keySize == 0 || !composes(entry)) {
    return stored(entry);
  }
  return std::string_view(blocks_[entry.block]).substr(entry.offset + entry.size, entry.keySize);
}

bool PathList::composes(const Entry& entry) const {
  return folderIsUtf8_ && entry.utf8 != 0;
}

std::string PathList::path(std::size_t i) const {
  const std::string_view name = stored(entries_[i]);
  std::string path;
  path.reserve(folder_.size() + name.size());
  path.append(folder_).append(name);
  return path;
}

std::string_view PathList::name(std::size_t i) const {
  return stored(entries_[i]);
}

std::vector<std::string> PathList::paths() const {
  std::vector<std::string> all;
  all.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    all.push_back(path(i));
  }
  return all;
}

bool PathList::inWalkOrder(const Entry& a, const Entry& b) const {
  // The folder takes part because a UTF-8 path uses its composed form and any other path its raw
  // bytes, so the two sides may begin differently.
  const int order = compareJoined(composes(a) ? composedFolder_ : folder_, key(a),
                                  composes(b) ? composedFolder_ : folder_, key(b));
  if (order != 0) {
    return order < 0;
  }
  // Two spellings of one canonical name keep a fixed order by their bytes.
  return stored(a) < stored(b);
}

void PathList::sortInWalkOrder() {
  if (sorted_) {
    return;
  }
  // A name that sorts by its composed form is stored again with that form after it; every
  // other name is its own key.
  for (Entry& entry : entries_) {
    const std::string_view name = stored(entry);
    entry.utf8 = text::isValidUtf8(name) ? 1 : 0;
    // A key kept from an earlier sort is not stored again when the list is sorted after more
    // additions.
    if (composes(entry) && entry.keySize == 0) {
      if (const std::string composed = composedForm(name); !composed.empty()) {
        // The name is copied first because it is a view into the blocks being appended to. "e"
        // with a combining acute accent takes 3 bytes and its composed form 2, giving `size` 3 and
        // `keySize` 2. The old bytes stay in their block, unused.
        entry = store(std::string(name), composed);
        // `store` returns a fresh record with this flag at 0, and without it `key` would ignore
        // the composed form.
        entry.utf8 = 1;
      }
    }
  }
  std::sort(entries_.begin(), entries_.end(),
            [this](const Entry& a, const Entry& b) { return inWalkOrder(a, b); });
  sorted_ = true;
}

}  // namespace brindlecove
