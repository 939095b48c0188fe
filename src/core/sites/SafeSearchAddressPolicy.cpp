/*
 * Decides from fixed tables which addresses are believable for a restricted host or for a provider
 * host pinned to one. acceptsForHost walks the targets table and passes each match to
 * acceptsForTarget, which consults the fixed addresses, except for the one target that takes a
 * public IPv4 address. The tables are function-local statics, built on first use and handed out by
 * const reference.
 */
#include "core/sites/SafeSearchAddressPolicy.h"

#include <charconv>
#include <cstdint>
#include <set>

namespace brindlecove {
namespace {

using Policy = SafeSearchAddressPolicy;

// Shared by the strict and the moderate target, so each of these names is listed under two
// restricted hosts.
const std::vector<std::string>& youtubeHosts() {
  static const std::vector<std::string> hosts = {"youtube.com",
                                                 "www.youtube.com",
                                                 "m.youtube.com",
                                                 "youtubei.googleapis.com",
                                                 "youtube.googleapis.com",
                                                 "www.youtube-nocookie.com"};
  return hosts;
}

// The fixed answers of each restricted host; the privacy engine's has none (see
// acceptsForTarget).
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& fixedAddresses() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> addresses = {
      {std::string(Policy::googleSafeSearchHost), {"216.239.38.120"}},
      {std::string(Policy::bingStrictHost), {"204.79.197.220"}},
      {std::string(Policy::youtubeStrictHost), {"216.239.38.120"}},
      {std::string(Policy::youtubeModerateHost), {"216.239.38.119"}},
  };
  return addresses;
}

struct Range {
  uint32_t network;
  int prefixLength;
};

constexpr uint32_t address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The IANA special-purpose ranges that are never public (RFC 6890).
constexpr Range kSpecialRanges[] = {
    {address(0, 0, 0, 0), 8},      {address(10, 0, 0, 0), 8},     {address(100, 64, 0, 0), 10},
    {address(127, 0, 0, 0), 8},    {address(169, 254, 0, 0), 16}, {address(172, 16, 0, 0), 12},
    {address(192, 0, 0, 0), 24},   {address(192, 0, 2, 0), 24},   {address(192, 88, 99, 0), 24},
    {address(192, 168, 0, 0), 16}, {address(198, 18, 0, 0), 15},  {address(198, 51, 100, 0), 24},
    {address(203, 0, 113, 0), 24}, {address(224, 0, 0, 0), 3},
};

bool inRange(uint32_t value, const Range& range) {
  const uint32_t mask = ~uint32_t{0} << (32 - range.prefixLength);
  return (value & mask) == (range.network & mask);
}

// One piece of a dotted address: 0 to 255 written without sign or leading zero.
bool readOctet(std::string_view piece, uint32_t& value) {
  // "0" passes and "01" does not, which leaves one spelling for each value.
  if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0')) {
    return false;
  }
  for (char c : piece) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  // The result needs no check: one to three digits reach this point, so the value is at most 999
  // and cannot overflow.
  std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return value <= 255;
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>&
SafeSearchAddressPolicy::targets() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {std::string(googleSafeSearchHost),
       {"google.com", "www.google.com", "google.co.uk", "www.google.co.uk", "google.com.tr",
        "www.google.com.tr"}},
      {std::string(bingStrictHost), {"bing.com", "www.bing.com", "edgeservices.bing.com"}},
      {std::string(duckDuckGoSafeHost), {"duckduckgo.com", "www.duckduckgo.com"}},
      {std::string(youtubeStrictHost), youtubeHosts()},
      {std::string(youtubeModerateHost), youtubeHosts()},
  };
  return table;
}

bool SafeSearchAddressPolicy::acceptsForTarget(std::string_view address, std::string_view target) {
  if (target == duckDuckGoSafeHost) {
    return isPublicIPv4(address);
  }
  const auto& addresses = fixedAddresses();
  const auto entry = addresses.find(target);
  return entry != addresses.end() && entry->second.contains(address);
}

bool SafeSearchAddressPolicy::acceptsForHost(std::string_view address, std::string_view host) {
  for (const auto& [target, hosts] : targets()) {
    for (const std::string& listed : hosts) {
      if (listed == host && acceptsForTarget(address, target)) {
        return true;
      }
    }
  }
  return false;
}

bool SafeSearchAddressPolicy::isPublicIPv4(std::string_view text) {
  uint32_t value = 0;
  int pieces = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t octet = 0;
    // The count is tested first, so a fifth piece ends the loop. An empty piece, from two dots in
    // a row or a dot at either end, is refused by readOctet.
    if (++pieces > 4 || !readOctet(piece, octet)) {
      return false;
    }
    value = value << 8 | octet;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  // The loop refuses only too many pieces; "1.2.3" arrives here with three.
  if (pieces != 4) {
    return false;
  }
  for (const Range& range : kSpecialRanges) {
    if (inRange(value, range)) {
      return false;
    }
  }
  return true;
}

}  // namespace brindlecove
