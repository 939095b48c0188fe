#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/sites/SafeSearchAddressPolicy.h"

namespace brindlecove {

inline constexpr char kHostsPath[] = "/etc/hosts";

// Keeps one managed block at the end of the hosts file: the blocked site names mapped to
// the loopback addresses, and the SafeSearch pins. Every other line is the administrator's
// and stays as it is. The file is the only state, so any process finds and replaces the
// block another one wrote.
class SiteFilter final {
 public:
  // Each is a whole line of the file (the dash is U+2014).
  static constexpr std::string_view beginMarker =
      "# >>> Brindlecove \xE2\x80\x94 managed block. Do not edit by hand. >>>";
  static constexpr std::string_view endMarker = "# <<< Brindlecove \xE2\x80\x94 managed block. <<<";

  explicit SiteFilter(std::filesystem::path hostsPath = kHostsPath);

  // Rewrites the file with a fresh block, or with none when nothing is blocked or pinned.
  // False when the file could not be read as UTF-8 text (it is then left alone) or could
  // not be written. Where the file is a link, the file it finally names is rewritten (with
  // its mode and owner) and the link stays.
  bool apply(const std::vector<std::string>& blockedHosts, const PinnedHosts& pinned);

  // Removes the block. Succeeds when the file holds no block afterwards, also when there is
  // no file; fails when a file that is there cannot be read (EILSEQ: not UTF-8 text) or
  // cannot be written. Where the file is a link, the file it finally names is changed.
  std::expected<void, std::error_code> clear();

  // The names the block in the file blocks now, in file order; empty when unreadable.
  std::vector<std::string> applied();

  // What the daemon prints after a successful apply.
  static std::string coverageNote(int64_t blockedCount);

  // The usable names among `names`: trimmed, lower-cased, unique and sorted.
  static std::vector<std::string> normalise(const std::vector<std::string>& names);

  // `text` without any managed block (and without stray end markers) when it holds a begin
  // marker; unchanged otherwise.
  static std::string stripBlock(std::string_view text);

 private:
  std::filesystem::path hostsPath_;
  std::mutex gate_;
};

}  // namespace brindlecove
