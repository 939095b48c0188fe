#include "core/SiteFilter.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include "core/AtomicFile.h"
#include "core/FileRead.h"
#include "core/Text.h"

namespace brindlecove {
namespace {

constexpr std::size_t kMaxNameCharacters = 253;

// One line of the hosts file and the line break that ended it (none for the last).
struct Line {
  std::string_view text;
  std::string_view lineBreak;
};

// Calls `visit(line)` for each line, split at every line break character (U+000A to U+000D,
// U+0085, U+2028, U+2029). The text is valid UTF-8, so the multi-byte breaks can be matched
// as byte sequences. A CR LF pair is kept together as one break: it is one line ending to the
// administrator, and the kept lines are written back with the breaks they had, so the file
// means what it meant. The lines are visited, never gathered: a block can hold 200,000.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t breakLength = 0;
    if (c < 0x0A || (c > 0x0D && c != 0xC2 && c != 0xE2)) {
      ++at;
      continue;
    }
    if (c == 0x0D && at + 1 < text.size() && text[at + 1] == '\n') {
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
  visit(Line{text.substr(start), {}});
}

// Calls `inside` for each line between a begin marker and the next end marker (or the end
// of the text) and `outside` for every other line; the marker lines themselves go to neither.
template <typename Inside, typename Outside>
void walkBlocks(std::string_view text, Inside inside, Outside outside) {
  bool inBlock = false;
  forEachLine(text, [&](const Line& line) {
    if (line.text == SiteFilter::beginMarker) {
      inBlock = true;
    } else if (line.text == SiteFilter::endMarker) {
      inBlock = false;
    } else if (inBlock) {
      inside(line);
    } else {
      outside(line);
    }
  });
}

// Appends to `out` the text without any managed block or stray end marker and with at most
// one empty last line, so that it ends with one line break at most. Each kept line keeps its
// own break, but for the last one kept.
void appendWithoutBlocks(std::string_view text, std::string& out) {
  const std::size_t base = out.size();
  std::size_t kept = 0;
  std::size_t trailingEmpty = 0;  // kept empty lines at the end so far
  std::size_t emptyStart = 0;     // where the first of them starts in `out`
  std::size_t lastBreak = 0;
  walkBlocks(
      text, [](const Line&) {},
      [&](const Line& line) {
        if (!line.text.empty()) {
          trailingEmpty = 0;
        } else if (trailingEmpty++ == 0) {
          emptyStart = out.size();
        }
        out.append(line.text).append(line.lineBreak);
        lastBreak = line.lineBreak.size();
        ++kept;
      });
  if (kept == 0 || trailingEmpty == kept) {
    out.resize(base);  // nothing, or one empty line
  } else if (trailingEmpty > 0) {
    out.resize(emptyStart);  // the last text line with its break, then one empty line
  } else {
    out.resize(out.size() - lastBreak);
  }
}

std::string withoutBlocks(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  appendWithoutBlocks(text, joined);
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

// Appends `name` normalised to `out` when it is usable; false when it is not. Plans send
// ASCII names nearly always: those are trimmed, lower-cased and checked byte by byte, with
// the same result as the Unicode rules give them; any other name takes those rules.
bool appendNormalised(std::string_view name, std::string& out) {
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    const std::string candidate = text::lowercased(text::trimmed(name));
    if (!usableName(candidate)) {
      return false;
    }
    out.append(candidate);
    return true;
  }
  while (!name.empty() && isAsciiWhiteSpace(name.front())) {
    name.remove_prefix(1);
  }
  while (!name.empty() && isAsciiWhiteSpace(name.back())) {
    name.remove_suffix(1);
  }
  // Without control characters, white space in ASCII is the space alone and every byte is
  // one character (CR LF, which counts as one, holds a control character).
  bool letter = false;
  bool dot = false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '/') {
      return false;
    }
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    dot = dot || c == '.';
  }
  if (name.empty() || name.size() > kMaxNameCharacters || !letter || !dot) {
    return false;
  }
  const std::size_t at = out.size();
  out.append(name);
  std::transform(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                 out.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
                 });
  return true;
}

// The usable names, normalised, sorted and unique, held in one buffer rather than a string
// each: a plan may block a hundred thousand names.
class NormalisedNames {
 public:
  explicit NormalisedNames(const std::vector<std::string>& names) {
    std::size_t bytes = 0;
    for (const std::string& name : names) {
      bytes += name.size();
    }
    storage_.reserve(bytes);
    struct Span {
      std::size_t at;
      std::size_t size;
    };
    std::vector<Span> spans;
    spans.reserve(names.size());
    for (const std::string& name : names) {
      const std::size_t at = storage_.size();
      if (appendNormalised(name, storage_)) {
        spans.push_back({at, storage_.size() - at});
      }
    }
    // Views only now that the buffer has stopped moving.
    names_.reserve(spans.size());
    for (const Span& span : spans) {
      names_.push_back(std::string_view(storage_).substr(span.at, span.size));
    }
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }

  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::string storage_;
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

// The block's size in bytes, so that the file is built in one buffer without moving it.
std::size_t blockSize(const std::vector<std::string_view>& names, const Pins& pins) {
  std::size_t size = SiteFilter::beginMarker.size() + SiteFilter::endMarker.size() +
                     kCountLineEnd.size() + kRemovalLine.size() + kPinsLine.size() + 32;
  for (const std::string_view name : names) {
    size += kBlockedV4.size() + kBlockedV6.size() + 2 * (name.size() + 1);
  }
  for (const auto& [host, addresses] : pins) {
    for (const std::string& address : addresses) {
      size += address.size() + host.size() + 2;
    }
  }
  return size;
}

void appendBlock(const std::vector<std::string_view>& names, const Pins& pins, std::string& out) {
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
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
std::expected<void, std::error_code> replaceHosts(const std::filesystem::path& path,
                                                  std::string_view text) {
  return writeFileAtomically(path, text, {.mode = 0644, .keepExistingModeAndOwner = true});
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
  std::string updated;
  {
    const auto current = readText(*target);
    if (!current) {
      return false;
    }
    if (names.empty() && pins.empty()) {
      return replaceHosts(*target, stripBlock(*current)).has_value();
    }
    // With a block to write, trailing empty lines go at once, as the next apply would take
    // them anyway: one apply gives the file that every later apply of the same names gives.
    updated.reserve(current->size() + 1 + blockSize(names, pins));
    appendWithoutBlocks(*current, updated);
  }  // the old text goes before the new block takes its room
  if (!updated.empty() && !updated.ends_with('\n')) {
    updated.push_back('\n');
  }
  appendBlock(names, pins, updated);
  return replaceHosts(*target, updated).has_value();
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
