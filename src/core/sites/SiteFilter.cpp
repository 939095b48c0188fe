#include "core/sites/SiteFilter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/Text.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

constexpr std::size_t kMaxNameCharacters = 253;

// One line of the hosts file and the line break that ended it (none for the last).
struct Line {
  std::string_view text;
  std::string_view lineBreak;
};

// Calls `visit(line)` for each line that ends in `text`, split at every line break character
// (U+000A to U+000D, U+0085, U+2028, U+2029), and returns where the line still open starts.
// Valid UTF-8 text is assumed (each line is checked by whoever needs it), so the multi-byte
// breaks can be matched as byte sequences. A CR LF pair is kept together as one break: it is
// one line ending to the administrator, and the kept lines are written back with the breaks
// they had, so the file means what it meant. Where `text` is only the start of the file, a CR
// at its very end may be the first half of CR LF and waits for what follows, as does a
// multi-byte break cut at the end.
template <typename Visit>
std::size_t forEachEndedLine(std::string_view text, bool whole, Visit visit) {
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x0A || (c > 0x0D && c != 0xC2 && c != 0xE2)) {
      ++at;
      continue;
    }
    std::size_t breakLength = 0;
    if (c == 0x0D && at + 1 == text.size() && !whole) {
      break;
    } else if (c == 0x0D && at + 1 < text.size() && text[at + 1] == '\n') {
      breakLength = 2;
    } else if (c >= 0x0A && c <= 0x0D) {
      breakLength = 1;
    } else if (c == 0xC2 && at + 1 < text.size() && text[at + 1] == '\x85') {
      breakLength = 2;
    } else if (c == 0xE2 && text.substr(at, 3) == "\xE2\x80\xA8") {
      breakLength = 3;
    } else if (c == 0xE2 && text.substr(at, 3) == "\xE2\x80\xA9") {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++at;
      continue;
    }
    visit(Line{text.substr(start, at - start), text.substr(at, breakLength)});
    at += breakLength;
    start = at;
  }
  return start;
}

// Calls `visit(line)` for each line of the whole text, the last one too.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  const std::size_t rest = forEachEndedLine(text, /*whole=*/true, visit);
  visit(Line{text.substr(rest), {}});
}

// Calls `inside` for each line between a begin marker and the next end marker (or the end
// of the text) and `outside` for every other line; the marker lines themselves go to neither.
// Lines come to `line` one at a time, from the whole text or a piece of it after another.
template <typename Inside, typename Outside>
class BlockWalk {
 public:
  BlockWalk(Inside inside, Outside outside) : inside_(inside), outside_(outside) {}

  void line(const Line& line) {
    if (line.text == SiteFilter::beginMarker) {
      inBlock_ = true;
    } else if (line.text == SiteFilter::endMarker) {
      inBlock_ = false;
    } else if (inBlock_) {
      inside_(line);
    } else {
      outside_(line);
    }
  }

 private:
  Inside inside_;
  Outside outside_;
  bool inBlock_ = false;
};

template <typename Inside, typename Outside>
void walkBlocks(std::string_view text, Inside inside, Outside outside) {
  BlockWalk walk(inside, outside);
  forEachLine(text, [&walk](const Line& line) { walk.line(line); });
}

// Appends to `out` the lines outside the blocks, given one after another, with at most one
// empty last line, so that they end with one line break at most. Each kept line keeps its own
// break, but for the last one kept. What the end may still drop is held back until a line
// shows it stays, so that `out` can be written away as it grows.
template <typename Out>
class OutsideLines {
 public:
  explicit OutsideLines(Out& out) : out_(out) {}

  void add(const Line& line) {
    if (!line.text.empty()) {
      out_.append(held_);
      out_.append(line.text);
      held_.assign(line.lineBreak);
      trailingEmpty_ = 0;
    } else {
      if (trailingEmpty_++ == 0) {
        emptyStart_ = held_.size();
      }
      held_.append(line.lineBreak);
    }
    ++kept_;
  }

  // After the last line: the break of the last line with text stays when empty lines
  // followed it (one empty last line); any other last break goes.
  void finish() {
    if (trailingEmpty_ > 0 && trailingEmpty_ < kept_) {
      out_.append(std::string_view(held_).substr(0, emptyStart_));
    }
  }

 private:
  Out& out_;
  std::string held_;
  std::size_t kept_ = 0;
  std::size_t trailingEmpty_ = 0;  // kept empty lines at the end so far
  std::size_t emptyStart_ = 0;     // where the first of them starts in `held_`
};

std::string withoutBlocks(std::string_view text) {
  std::string joined;
  OutsideLines kept(joined);
  walkBlocks(
      text, [](const Line&) {}, [&kept](const Line& line) { kept.add(line); });
  kept.finish();
  return joined;
}

// A control character (C0 or DEL) in a name would make tools take the file for binary.
bool holdsControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool usableName(std::string_view name) {
  return !name.empty() && !holdsControlCharacter(name) &&
         text::characterCount(name) <= kMaxNameCharacters &&
         name.find('/') == std::string_view::npos && !text::containsWhiteSpace(name) &&
         name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos &&
         name.find('.') != std::string_view::npos;
}

// The white space of ASCII text (Unicode's White_Space among the first 128 code points).
bool isAsciiWhiteSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `name` trimmed when it is ASCII and usable once lower-cased; none otherwise. Plans send ASCII
// names nearly always: those are checked byte by byte, with the result the Unicode rules give
// them. Without control characters, white space in ASCII is the space alone and every byte is
// one character (CR LF, which counts as one, holds a control character).
std::optional<std::string_view> usableAsciiName(std::string_view name) {
  while (!name.empty() && isAsciiWhiteSpace(name.front())) {
    name.remove_prefix(1);
  }
  while (!name.empty() && isAsciiWhiteSpace(name.back())) {
    name.remove_suffix(1);
  }
  bool letter = false;
  bool dot = false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '/') {
      return std::nullopt;
    }
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    dot = dot || c == '.';
  }
  if (name.empty() || name.size() > kMaxNameCharacters || !letter || !dot) {
    return std::nullopt;
  }
  return name;
}

// The usable names, normalised, sorted and unique, as views: a plan may block a hundred
// thousand names, and most come already in their normal form. Those are used where they are
// (the object must not outlive `names`); the others are normalised into one buffer, never
// moved as it is large enough for all of them (lower-casing ASCII keeps its length), and the
// rare names beyond ASCII into strings of their own.
class NormalisedNames {
 public:
  explicit NormalisedNames(const std::vector<std::string>& names) {
    std::size_t bytes = 0;
    for (const std::string& name : names) {
      bytes += name.size();
    }
    changed_.reserve(bytes);
    names_.reserve(names.size());
    for (const std::string& name : names) {
      if (!text::isAscii(name)) {
        std::string candidate = text::lowercased(text::trimmed(name));
        if (usableName(candidate)) {
          names_.push_back(beyondAscii_.emplace_back(std::move(candidate)));
        }
        continue;
      }
      const auto usable = usableAsciiName(name);
      if (!usable) {
        continue;
      }
      if (std::none_of(usable->begin(), usable->end(),
                       [](char c) { return c >= 'A' && c <= 'Z'; })) {
        names_.push_back(*usable);
        continue;
      }
      const std::size_t at = changed_.size();
      std::transform(usable->begin(), usable->end(), std::back_inserter(changed_), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      });
      names_.push_back(std::string_view(changed_).substr(at));
    }
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }

  NormalisedNames(const NormalisedNames&) = delete;
  NormalisedNames& operator=(const NormalisedNames&) = delete;

  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::string changed_;
  std::deque<std::string> beyondAscii_;  // a deque, as its strings must stay where they are
  std::vector<std::string_view> names_;
};

using Pins = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Pins whose host is blocked, that have no address, or with any address the policy refuses
// for that host are dropped whole.
Pins usablePins(const PinnedHosts& pinned, const std::vector<std::string_view>& blocked) {
  Pins kept;
  for (const auto& [host, addresses] : pinned) {
    std::string lower = text::lowercased(host);
    const bool refused =
        std::binary_search(blocked.begin(), blocked.end(), std::string_view(lower)) ||
        addresses.empty() ||
        std::any_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
          return !SafeSearchAddressPolicy::acceptsForHost(address, lower);
        });
    if (!refused) {
      kept.emplace_back(std::move(lower), addresses);
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return kept;
}

constexpr std::string_view kCountLineEnd = " site(s) this family chose to block.";
constexpr std::string_view kRemovalLine = "# Removed completely by `install.sh --uninstall`.";
constexpr std::string_view kPinsLine =
    "# SafeSearch / restricted mode, pinned to each provider's restricted host.";
constexpr std::string_view kBlockedV4 = "127.0.0.1\t";
constexpr std::string_view kBlockedV6 = "::1\t";

template <typename Out>
void appendBlock(const std::vector<std::string_view>& names, const Pins& pins, Out& out) {
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a);
    out.append(b);
    out.append(c);
    out.append("\n");
  };
  line(SiteFilter::beginMarker);
  line("# ", std::to_string(names.size()), kCountLineEnd);
  line(kRemovalLine);
  for (const std::string_view name : names) {
    line(kBlockedV4, name);
    line(kBlockedV6, name);
  }
  if (!pins.empty()) {
    line(kPinsLine);
  }
  for (const auto& [host, addresses] : pins) {
    for (const std::string& address : addresses) {
      line(address, "\t", host);
    }
  }
  line(SiteFilter::endMarker);
}

// The new file's bytes, handed to the writer a piece at a time rather than built whole: the
// block of a large plan is megabytes. The first failed write ends the writing.
class Pieces {
 public:
  explicit Pieces(const ByteWriter& write) : write_(write) { buffer_.reserve(2 * kPiece); }

  void append(std::string_view bytes) {
    if (bytes.empty()) {
      return;
    }
    buffer_.append(bytes);
    any_ = true;
    last_ = bytes.back();
    if (buffer_.size() >= kPiece) {
      flush();
    }
  }

  // Whether the bytes so far end a line; true when there are none.
  bool endsLine() const { return !any_ || last_ == '\n'; }

  std::expected<void, std::error_code> finish() {
    flush();
    return result_;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  void flush() {
    if (result_ && !buffer_.empty()) {
      result_ = write_(buffer_);
    }
    buffer_.clear();
  }

  const ByteWriter& write_;
  std::string buffer_;
  bool any_ = false;
  char last_ = '\0';
  std::expected<void, std::error_code> result_;
};

// The hosts file read a piece at a time, for the same reason. The first piece is read when it
// is opened, so that a file that cannot be read fails before anything is written.
class HostsFileReader {
 public:
  std::expected<void, std::error_code> open(const std::filesystem::path& path) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return readMore();
  }

  // Calls `visit(line)` for each line of the file, the last one too; EILSEQ, and no more
  // lines, once a line is not UTF-8 text.
  template <typename Visit>
  std::expected<void, std::error_code> forEachLine(Visit visit) {
    bool valid = true;
    auto checked = [&](const Line& line) {
      valid = valid && text::isValidUtf8(line.text);
      if (valid) {
        visit(line);
      }
    };
    for (;;) {
      const std::string_view text(buffer_.data(), size_);
      if (ended_) {
        brindlecove::forEachLine(text, checked);
        return valid ? std::expected<void, std::error_code>()
                     : std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      }
      const std::size_t rest = forEachEndedLine(text, /*whole=*/false, checked);
      if (!valid) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      }
      std::memmove(buffer_.data(), buffer_.data() + rest, size_ - rest);
      size_ -= rest;
      if (auto read = readMore(); !read) {
        return read;
      }
    }
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  // Reads on after the bytes held; a line longer than a piece makes the room grow with it.
  std::expected<void, std::error_code> readMore() {
    const std::size_t room = std::max(kPiece, size_);
    if (buffer_.size() < size_ + room) {
      buffer_.resize_and_overwrite(size_ + room, [](char*, std::size_t n) { return n; });
    }
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer_.data() + size_, room);
      if (got >= 0) {
        size_ += static_cast<std::size_t>(got);
        ended_ = got == 0;
        return {};
      }
      if (errno != EINTR) {
        return std::unexpected(std::error_code(errno, std::system_category()));
      }
    }
  }

  UniqueFd fd_;
  std::string buffer_;
  std::size_t size_ = 0;
  bool ended_ = false;
};

// The name of a block line "127.0.0.1 <name> ..." (fields split at spaces and tabs).
std::optional<std::string_view> loopbackName(std::string_view line) {
  if (line.starts_with('#')) {
    return std::nullopt;
  }
  std::string_view fields[2];
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < 2) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    at = std::min(line.find_first_of(" \t", start), line.size());
    fields[count++] = line.substr(start, at - start);
  }
  if (fields[0] != "127.0.0.1") {
    return std::nullopt;
  }
  return fields[1];
}

// The hosts file as UTF-8 text; text that is not UTF-8 is an error like any other.
std::expected<std::string, std::error_code> readText(const std::filesystem::path& path) {
  auto bytes = readWholeFile(path);
  if (bytes && !text::isValidUtf8(*bytes)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return bytes;
}

// The administrator may have given the file another mode or owner; it keeps them.
constexpr AtomicWriteOptions kHostsFileOptions{.mode = 0644, .keepExistingModeAndOwner = true};

std::expected<void, std::error_code> replaceHosts(const std::filesystem::path& path,
                                                  std::string_view text) {
  return writeFileAtomically(path, text, kHostsFileOptions);
}

}  // namespace

SiteFilter::SiteFilter(std::filesystem::path hostsPath) : hostsPath_(std::move(hostsPath)) {}

bool SiteFilter::apply(const std::vector<std::string>& blockedHosts, const PinnedHosts& pinned) {
  std::lock_guard hold(gate_);
  const NormalisedNames normalised(blockedHosts);
  const std::vector<std::string_view>& names = normalised.names();
  const Pins pins = usablePins(pinned, names);
  // Where the hosts file is a link, the file it finally names is read and replaced: the link
  // stays. Resolved once, so the read and the write are of the same file.
  const auto target = followLinks(hostsPath_);
  if (!target) {
    return false;
  }
  if (names.empty() && pins.empty()) {
    const auto current = readText(*target);
    return current && replaceHosts(*target, stripBlock(*current)).has_value();
  }
  HostsFileReader current;
  if (!current.open(*target)) {
    return false;
  }
  // The old block is dropped as the file is read, and the new one written after the lines
  // kept. Trailing empty lines go at once, as the next apply would take them anyway: one
  // apply gives the file that every later apply of the same names gives.
  const auto write = [&](const ByteWriter& writer) -> std::expected<void, std::error_code> {
    Pieces out(writer);
    OutsideLines kept(out);
    BlockWalk walk([](const Line&) {}, [&kept](const Line& line) { kept.add(line); });
    if (auto read = current.forEachLine([&walk](const Line& line) { walk.line(line); }); !read) {
      return read;
    }
    kept.finish();
    if (!out.endsLine()) {
      out.append("\n");
    }
    appendBlock(names, pins, out);
    return out.finish();
  };
  return writeFileAtomicallyInPieces(*target, write, kHostsFileOptions).has_value();
}

std::expected<void, std::error_code> SiteFilter::clear() {
  std::lock_guard hold(gate_);
  const auto target = followLinks(hostsPath_);
  if (!target) {
    return std::unexpected(target.error());
  }
  const auto current = readText(*target);
  if (!current) {
    // No file holds no block; a file that is there but unreadable may still hold one.
    if (current.error() == std::errc::no_such_file_or_directory) {
      return {};
    }
    return std::unexpected(current.error());
  }
  const std::string stripped = stripBlock(*current);
  if (stripped == *current) {
    return {};
  }
  return replaceHosts(*target, stripped);
}

std::vector<std::string> SiteFilter::applied() {
  std::lock_guard hold(gate_);
  const auto target = followLinks(hostsPath_);
  if (!target) {
    return {};
  }
  const auto current = readText(*target);
  if (!current) {
    return {};
  }
  std::vector<std::string> names;
  walkBlocks(
      *current,
      [&names](const Line& line) {
        if (auto name = loopbackName(line.text)) {
          names.emplace_back(*name);
        }
      },
      [](const Line&) {});
  return names;
}

std::string SiteFilter::coverageNote(int64_t blockedCount) {
  if (blockedCount < 1) {
    return "No sites are blocked on this Mac.";
  }
  return std::to_string(blockedCount) +
         " site(s) are blocked on this Mac by name.\n\n"
         "This does not cover a browser that resolves names through its own encrypted resolver "
         "\xE2\x80\x94 Chrome and Firefox can, and Chrome often does so without being asked. It "
         "does not cover an app that connects to an address directly, anything reached through "
         "a VPN, or a page inside a site that is allowed. It only affects this Mac.";
}

std::vector<std::string> SiteFilter::normalise(const std::vector<std::string>& names) {
  const NormalisedNames normalised(names);
  return {normalised.names().begin(), normalised.names().end()};
}

std::string SiteFilter::stripBlock(std::string_view text) {
  if (text.find(beginMarker) == std::string_view::npos) {
    return std::string(text);
  }
  return withoutBlocks(text);
}

}  // namespace brindlecove
