#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// Provider host name -> the addresses it is pinned to in the hosts file.
using PinnedHosts = std::map<std::string, std::vector<std::string>>;

// What the agent knows about the providers' restricted modes: each restricted host, the
// ordinary host names pinned to it, and which addresses are believable answers for it.
// Everything here is fixed; all names are lower-case and compared exactly.
class SafeSearchAddressPolicy final {
 public:
  SafeSearchAddressPolicy() = delete;

  static constexpr std::string_view googleSafeSearchHost = "forcesafesearch.google.com";
  static constexpr std::string_view bingStrictHost = "strict.bing.com";
  static constexpr std::string_view duckDuckGoSafeHost = "safe.duckduckgo.com";
  static constexpr std::string_view youtubeStrictHost = "restrict.youtube.com";
  static constexpr std::string_view youtubeModerateHost = "restrictmoderate.youtube.com";

  // The search engines' restricted hosts, in the order the pins look them up.
  static constexpr std::array<std::string_view, 3> searchTargets = {
      googleSafeSearchHost, bingStrictHost, duckDuckGoSafeHost};

  // Restricted host -> the provider host names pinned to it.
  static const std::map<std::string, std::vector<std::string>, std::less<>>& targets();

  // Whether `address` is a believable answer for the restricted host `target`. The
  // privacy engine's safe host has no fixed address, so any public IPv4 address will do.
  static bool acceptsForTarget(std::string_view address, std::string_view target);

  // Whether `address` may be pinned for the provider host name `host`: some restricted host
  // lists `host` and accepts the address.
  static bool acceptsForHost(std::string_view address, std::string_view host);

  // A canonical dotted-decimal IPv4 address outside the special-purpose ranges.
  static bool isPublicIPv4(std::string_view address);
};

}  // namespace brindlecove
