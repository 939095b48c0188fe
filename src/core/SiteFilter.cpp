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

// Splits at every line break character (U+000A to U+000D, U+0085, U+2028, U+2029). The text
// is valid UTF-8, so the multi-byte breaks can be matched as byte sequences. A CR LF pair is
// kept together as one break: it is one line ending to the administrator, and the kept lines
// are written back with the breaks they had, so the file means what it meant.
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t breakLength = 0;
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
    lines.push_back({text.substr(start, at - start), text.substr(at, breakLength)});
    at += breakLength;
    start = at;
  }
  lines.push_back({text.substr(start), {}});
  return lines;
}

// Calls `inside` for each line between a begin marker and the next end marker (or the end
// of the text) and `outside` for every other line; the marker lines themselves go to neither.
template <typename Inside, typename Outside>
void walkBlocks(const std::vector<Line>& lines, Inside inside, Outside outside) {
  bool inBlock = false;
  for (const Line& line : lines) {
    if (line.text == SiteFilter::beginMarker) {
      inBlock = true;
    } else if (line.text == SiteFilter::endMarker) {
      inBlock = false;
    } else if (inBlock) {
      inside(line);
    } else {
      outside(line);
    }
  }
}

// The text without any managed block or stray end marker and with at most one empty last
// line, so that it ends with one line break at most. Each kept line keeps its own break.
std::string withoutBlocks(std::string_view text) {
  std::vector<Line> kept;
  walkBlocks(
      splitLines(text), [](const Line&) {}, [&kept](const Line& line) { kept.push_back(line); });
  while (kept.size() >= 2 && kept.back().text.empty() && kept[kept.size() - 2].text.empty()) {
    kept.pop_back();
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    joined.append(kept[i].text);
    if (i + 1 < kept.size()) {
      joined.append(kept[i].lineBreak);
    }
  }
  return joined;
}

// A control character (C0 or DEL) in a name would make tools take the file for binary.
bool holdsControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool usableName(const std::string& name) {
  return !name.empty() && !holdsControlCharacter(name) &&
         text::characterCount(name) <= kMaxNameCharacters && name.find('/') == std::string::npos &&
         !text::containsWhiteSpace(name) &&
         name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos &&
         name.find('.') != std::string::npos;
}

// Pins whose host is blocked, that have no address, or with any address the policy refuses
// for that host are dropped whole.
std::vector<std::pair<std::string, std::vector<std::string>>> usablePins(
    const PinnedHosts& pinned,
    const std::vector<std::string>& blocked) {
  std::vector<std::pair<std::string, std::vector<std::string>>> kept;
  for (const auto& [host, addresses] : pinned) {
    std::string lower = text::lowercased(host);
    const bool refused =
        std::binary_search(blocked.begin(), blocked.end(), lower) || addresses.empty() ||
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

std::string blockText(const std::vector<std::string>& names,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& pins) {
  std::string block;
  auto line = [&block](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    block.append(a).append(b).append(c).push_back('\n');
  };
  line(SiteFilter::beginMarker);
  line("# ", std::to_string(names.size()), " site(s) this family chose to block.");
  line("# Removed completely by `install.sh --uninstall`.");
  for (const std::string& name : names) {
    line("127.0.0.1\t", name);
    line("::1\t", name);
  }
  if (!pins.empty()) {
    line("# SafeSearch / restricted mode, pinned to each provider's restricted host.");
  }
  for (const auto& [host, addresses] : pins) {
    for (const std::string& address : addresses) {
      line(address, "\t", host);
    }
  }
  line(SiteFilter::endMarker);
  return block;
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
  const std::vector<std::string> names = normalise(blockedHosts);
  const auto pins = usablePins(pinned, names);
  // Where the hosts file is a link, the file it finally names is read and replaced: the link
  // stays. Resolved once, so the read and the write are of the same file.
  const auto target = followLinks(hostsPath_);
  if (!target) {
    return false;
  }
  const auto current = readText(*target);
  if (!current) {
    return false;
  }
  // With a block to write, trailing empty lines go at once, as the next apply would take
  // them anyway: one apply gives the file that every later apply of the same names gives.
  const bool writesBlock = !names.empty() || !pins.empty();
  std::string updated = writesBlock ? withoutBlocks(*current) : stripBlock(*current);
  if (writesBlock) {
    if (!updated.empty() && !updated.ends_with('\n')) {
      updated.push_back('\n');
    }
    updated += blockText(names, pins);
  }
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
      splitLines(*current),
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
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    std::string candidate = text::lowercased(text::trimmed(name));
    if (usableName(candidate)) {
      kept.push_back(std::move(candidate));
    }
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::string SiteFilter::stripBlock(std::string_view text) {
  if (text.find(beginMarker) == std::string_view::npos) {
    return std::string(text);
  }
  return withoutBlocks(text);
}

}  // namespace brindlecove
