#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sites/SafeSearchAddressPolicy.h"

namespace brindlecove {

inline constexpr char kSafeSearchPinsPath[] =
    "/Library/Application Support/Brindlecove/safe-search-pins.json";

// Decides for each plan which provider host names are pinned to which restricted-host
// addresses, looks the restricted hosts up, and remembers each one's last good answer in a
// cache file so that a failed lookup never drops a pin that worked before. Its health word
// goes to the server with every heartbeat.
class SafeSearchPins final {
 public:
  // The addresses of one restricted host; empty when there is no trustworthy answer.
  using Lookup = std::function<std::vector<std::string>(const std::string& restrictedHost)>;

  static constexpr std::string_view kOff = "off";
  static constexpr std::string_view kActive = "active";
  static constexpr std::string_view kStale = "stale";

  // Reads the remembered answers from `cachePath`; touches no network.
  SafeSearchPins(std::filesystem::path cachePath, Lookup resolve);

  // The pins for the plan document. Holds the lock across its lookups (at most four).
  PinnedHosts pins(std::string_view plan, bool armed);
  // The same for a parsed plan.
  PinnedHosts pinsFor(const nlohmann::json& plan, bool armed);

  // "off", "active" or "stale".
  std::string health() const;

  // The hosts file could not be written with the last pins.
  void markWriteFailed();

 private:
  bool saveCache() const;

  mutable std::mutex lock_;
  const std::filesystem::path cachePath_;
  const Lookup resolve_;
  std::map<std::string, std::vector<std::string>> lastGood_;
  std::string_view state_ = kOff;
};

}  // namespace brindlecove
