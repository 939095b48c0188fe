// The hosts file. Input: the file's bytes, then after a NUL byte the names to block, one per
// NUL-separated piece ("@host=address,address" pieces are SafeSearch pins). Whatever the file
// holds, apply keeps every line outside the managed block, is idempotent, and applied()
// gives back exactly the normalised names; clear takes the block out again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "ScratchFolder.h"
#include "core/base/FileRead.h"
#include "core/sites/SafeSearchAddressPolicy.h"
#include "core/sites/SiteFilter.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

struct Input {
  std::string file;
  std::vector<std::string> names;
  PinnedHosts pins;
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return pieces;
    }
    start = end + 1;
  }
}

Input read(std::string_view bytes) {
  Input input;
  const std::size_t nul = bytes.find('\0');
  input.file = bytes.substr(0, nul);
  if (nul == std::string_view::npos) {
    return input;
  }
  for (std::string& piece : split(bytes.substr(nul + 1), '\0')) {
    const std::size_t equals = piece.find('=');
    if (piece.starts_with('@') && equals != std::string::npos) {
      input.pins[piece.substr(1, equals - 1)] =
          split(std::string_view(piece).substr(equals + 1), ',');
    } else {
      input.names.push_back(std::move(piece));
    }
  }
  return input;
}

// The line rule of the hosts file, written out again independently: CR LF, or any one of
// U+000A to U+000D, U+0085, U+2028 and U+2029 ends a line.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out(1);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (text.substr(at, 2) == "\r\n") {
      length = 2;
    } else if (text[at] >= '\x0A' && text[at] <= '\x0D') {
      length = 1;
    } else if (text.substr(at, 2) == "\xC2\x85") {
      length = 2;
    } else if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") {
      length = 3;
    }
    if (length == 0) {
      out.back().push_back(text[at++]);
    } else {
      out.emplace_back();
      at += length;
    }
  }
  return out;
}

// The administrator's lines: those outside every managed block, trailing empty ones aside.
std::vector<std::string> administratorLines(std::string_view text) {
  std::vector<std::string> kept;
  bool inBlock = false;
  for (std::string& line : lines(text)) {
    if (line == SiteFilter::beginMarker) {
      inBlock = true;
    } else if (line == SiteFilter::endMarker) {
      inBlock = false;
    } else if (!inBlock) {
      kept.push_back(std::move(line));
    }
  }
  while (!kept.empty() && kept.back().empty()) {
    kept.pop_back();
  }
  return kept;
}

// The lines of the one managed block at the end of `text`.
std::vector<std::string> blockLines(std::string_view text) {
  const std::size_t begin = text.rfind(std::string(SiteFilter::beginMarker) + "\n");
  FUZZ_CHECK(begin != std::string_view::npos);
  FUZZ_CHECK(text.ends_with(std::string(SiteFilter::endMarker) + "\n"));
  return split(text.substr(begin, text.size() - begin - 1), '\n');
}

class HostsFile {
 public:
  std::filesystem::path path() const { return folder_.path() / "hosts"; }
  void write(std::string_view bytes) const { folder_.write(path(), bytes); }
  std::string contents() const {
    auto bytes = readWholeFile(path());
    FUZZ_CHECK(bytes.has_value());
    return *bytes;
  }
  // Only the hosts file: no temporary sibling stays behind.
  bool alone() const { return folder_.entries() == 1; }

 private:
  fuzz::ScratchFolder folder_;
};

void checkApply(const HostsFile& hosts, const Input& input) {
  hosts.write(input.file);
  SiteFilter filter(hosts.path());
  const bool applied = filter.apply(input.names, input.pins);
  FUZZ_CHECK(hosts.alone());
  if (!text::isValidUtf8(input.file)) {
    FUZZ_CHECK(!applied);
    FUZZ_CHECK(hosts.contents() == input.file);
    FUZZ_CHECK(filter.applied().empty());
    FUZZ_CHECK(!filter.clear().has_value());
    return;
  }
  FUZZ_CHECK(applied);
  const std::string written = hosts.contents();
  const std::vector<std::string> names = SiteFilter::normalise(input.names);

  // Every line of the administrator's stays. A file without any marker stays byte for byte
  // but for its trailing empty lines, and a line feed ending its last line.
  if (input.file.find(SiteFilter::beginMarker) == std::string::npos &&
      input.file.find(SiteFilter::endMarker) == std::string::npos) {
    const std::size_t block = written.rfind(std::string(SiteFilter::beginMarker) + "\n");
    std::string before = written.substr(0, block == std::string::npos ? written.size() : block);
    if (!input.file.starts_with(before) && before.ends_with('\n')) {
      before.pop_back();
    }
    FUZZ_CHECK(input.file.starts_with(before));
    FUZZ_CHECK(administratorLines(std::string_view(input.file).substr(before.size())).empty());
    if (names.empty() && input.pins.empty()) {
      FUZZ_CHECK(written == input.file);
    }
  }
  FUZZ_CHECK(administratorLines(written) == administratorLines(input.file));
  FUZZ_CHECK(filter.applied() == names);

  // The block holds the names and only pins the policy accepts for hosts not blocked.
  bool hasBlock = written.ends_with(std::string(SiteFilter::endMarker) + "\n") &&
                  written.find(SiteFilter::beginMarker) != std::string::npos;
  FUZZ_CHECK(hasBlock || names.empty());
  if (hasBlock) {
    for (const std::string& line : blockLines(written)) {
      if (line.starts_with('#') || line.starts_with("127.0.0.1\t") || line.starts_with("::1\t")) {
        continue;
      }
      const std::size_t tab = line.find('\t');
      FUZZ_CHECK(tab != std::string::npos);
      const std::string host = line.substr(tab + 1);
      FUZZ_CHECK(SafeSearchAddressPolicy::acceptsForHost(line.substr(0, tab), host));
      FUZZ_CHECK(!std::binary_search(names.begin(), names.end(), host));
    }
  }

  // Idempotent.
  FUZZ_CHECK(filter.apply(input.names, input.pins));
  FUZZ_CHECK(hosts.contents() == written);

  // Clearing leaves the administrator's lines and no block; clearing again changes nothing.
  FUZZ_CHECK(filter.clear().has_value());
  const std::string cleared = hosts.contents();
  FUZZ_CHECK(administratorLines(cleared) == administratorLines(input.file));
  FUZZ_CHECK(filter.applied().empty());
  FUZZ_CHECK(filter.clear().has_value());
  FUZZ_CHECK(hosts.contents() == cleared);
  FUZZ_CHECK(hosts.alone());
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  static const HostsFile hosts;
  const Input input = read(std::string_view(reinterpret_cast<const char*>(data), size));
  // The strip rule alone, on any text.
  const std::string stripped = SiteFilter::stripBlock(input.file);
  FUZZ_CHECK(SiteFilter::stripBlock(stripped) == stripped);
  checkApply(hosts, input);
  return 0;
}
