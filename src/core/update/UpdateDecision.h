#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brindlecove {

// A package the server offers: its version as the server wrote it, where it is and its
// SHA-256 as 64 lower-case hexadecimal digits.
struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string sha256;

  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};

// Stay with the running version (and why), or install an offered package.
struct UpdatePlan {
  struct Stay {
    std::string reason;
    friend bool operator==(const Stay&, const Stay&) = default;
  };

  std::variant<Stay, OfferedUpdate> choice;

  static UpdatePlan stay(std::string reason) { return {Stay{std::move(reason)}}; }
  static UpdatePlan install(OfferedUpdate offer) { return {std::move(offer)}; }

  // The offer of an `install`, else null.
  const OfferedUpdate* offer() const { return std::get_if<OfferedUpdate>(&choice); }
  // The reason of a `stay`, else none.
  std::optional<std::string> stayReason() const;

  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

// The version last attempted and when.
using UpdateAttempt = std::pair<std::string, std::chrono::system_clock::time_point>;

// The pure rules of self-update: no file, network or process is touched.
namespace UpdateDecision {

// Host names a package may come from, in lower case: the update download host this agent
// was built with.
const std::set<std::string>& downloadHosts();

// Whether the server's software answer offers a usable package newer than `running`.
UpdatePlan plan(const std::optional<std::string>& running,
                std::string_view answer,
                const std::set<std::string>& hosts = downloadHosts());

// True for an https URL (scheme written in lower case) without user name or password whose
// host is one of `hosts`.
bool allowedDownload(std::string_view url, const std::set<std::string>& hosts = downloadHosts());

// -1, 0 or 1 as `a` is below, equal to or above `b`; none when either is not a version of
// one to four dot-separated numbers.
std::optional<int> compare(std::string_view a, std::string_view b);

// The team identifier of a package signed for distribution and notarised, from the output
// of "pkgutil --check-signature"; none for anything else.
std::optional<std::string> installerTeam(std::string_view pkgutilOutput);

// The version a Distribution file declares for `packageId`: that of the first pkg-ref element
// written with this id and a version. None when the document is not well-formed XML 1.0,
// declares entities or has a DTD it does not hold whole, or declares no version.
std::optional<std::string> distributionVersion(std::string_view xml, const std::string& packageId);

// Whether `version` was attempted less than `retryAfter` ago.
bool backingOff(const std::string& version,
                const std::optional<UpdateAttempt>& last,
                std::chrono::system_clock::time_point now,
                std::chrono::seconds retryAfter);

}  // namespace UpdateDecision
}  // namespace brindlecove
