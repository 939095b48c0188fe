/*
 * Works out which provider hosts to pin to which addresses for a plan, and keeps good answers in a
 * cache file across runs. The constructor loads that cache; pinsFor then looks up each selected
 * target, updates lastGood_, builds the pins from it and saves it, so a failed lookup falls back
 * on the remembered answer. lock_ guards lastGood_ and state_. pinsFor holds it during the
 * lookups, so health and markWriteFailed can wait that long.
 */
#include "core/sites/SafeSearchPins.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/sites/BlockedHosts.h"
#include "core/base/FileRead.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using AddressBook = std::map<std::string, std::vector<std::string>>;

// True for an empty list, so callers test for emptiness themselves.
bool allAccepted(const std::vector<std::string>& addresses, const std::string& target) {
  return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
    return SafeSearchAddressPolicy::acceptsForTarget(address, target);
  });
}

// All or nothing: an object whose members are arrays of strings, else nothing remembered.
// Of those, the entries that still pass the policy.
AddressBook decodeCache(std::string_view bytes) {
  const json object = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) {
    return {};
  }
  AddressBook decoded;
  for (const auto& [target, addresses] : object.items()) {
    if (!addresses.is_array() ||
        !std::all_of(addresses.begin(), addresses.end(),
                     [](const json& address) { return address.is_string(); })) {
      return {};
    }
    decoded[target] = addresses.get<std::vector<std::string>>();
  }
  // A key that is not a restricted host is dropped too, since the policy accepts no address for
  // it.
  std::erase_if(decoded, [](const auto& entry) {
    return entry.second.empty() || !allAccepted(entry.second, entry.first);
  });
  return decoded;
}

// Restricted hosts the plan's web section selects, in lookup order.
std::vector<std::string> selectedTargets(const json& web) {
  std::vector<std::string> selected;
  const auto safeSearch = web.find("safe_search");
  if (safeSearch != web.end() && safeSearch->is_boolean() && safeSearch->get<bool>()) {
    selected.assign(SafeSearchAddressPolicy::searchTargets.begin(),
                    SafeSearchAddressPolicy::searchTargets.end());
  }
  const auto video = web.find("youtube_restriction");
  if (video != web.end() && video->is_string()) {
    // At most one video target is selected. Both list the same hosts, so with two the later pins
    // would overwrite the earlier ones.
    if (*video == "strict") {
      selected.emplace_back(SafeSearchAddressPolicy::youtubeStrictHost);
    } else if (*video == "moderate") {
      selected.emplace_back(SafeSearchAddressPolicy::youtubeModerateHost);
    }
  }
  return selected;
}

}  // namespace

SafeSearchPins::SafeSearchPins(std::filesystem::path cachePath, Lookup resolve)
    : cachePath_(std::move(cachePath)), resolve_(std::move(resolve)) {
  if (auto bytes = readWholeFile(cachePath_)) {
    lastGood_ = decodeCache(*bytes);
  }
}

PinnedHosts SafeSearchPins::pins(std::string_view plan, bool armed) {
  return pinsFor(armed ? json::parse(plan, nullptr, /*allow_exceptions=*/false) : json(), armed);
}

PinnedHosts SafeSearchPins::pinsFor(const json& plan, bool armed) {
  std::lock_guard hold(lock_);
  const json* web = armed ? enabledWebSectionIn(plan) : nullptr;
  // Returns before any lookup or save, leaving the remembered answers as they were.
  if (web == nullptr) {
    state_ = kOff;
    return {};
  }
  const std::vector<std::string> selected = selectedTargets(*web);
  state_ = selected.empty() ? kOff : kActive;
  PinnedHosts pinned;
  for (const std::string& target : selected) {
    std::vector<std::string> answer = resolve_(target);
    // The lookup is supplied from outside, so its answer must pass the policy here before it may
    // replace a good one.
    if (!answer.empty() && allAccepted(answer, target)) {
      // Sorting puts equal addresses side by side, as unique needs, and keeps the pins the same
      // when an answer merely changes order.
      std::sort(answer.begin(), answer.end());
      answer.erase(std::unique(answer.begin(), answer.end()), answer.end());
      lastGood_[target] = std::move(answer);
    } else {
      state_ = kStale;
    }
    const auto remembered = lastGood_.find(target);
    if (remembered == lastGood_.end()) {
      // With nothing remembered either, this target's hosts stay unpinned and the state is already
      // stale.
      continue;
    }
    for (const std::string& host : SafeSearchAddressPolicy::targets().at(target)) {
      pinned[host] = remembered->second;
    }
  }
  // The save also runs when nothing is selected, but a failure then leaves the state off.
  if (!saveCache() && !selected.empty()) {
    state_ = kStale;
  }
  return pinned;
}

std::string SafeSearchPins::health() const {
  std::lock_guard hold(lock_);
  return std::string(state_);
}

void SafeSearchPins::markWriteFailed() {
  std::lock_guard hold(lock_);
  // Lasts until the next pinsFor, which works the state out afresh.
  state_ = kStale;
}

// The file holds every host that ever answered well, selected now or not. Created 0600
// before it becomes visible, since the folder may be readable by others.
bool SafeSearchPins::saveCache() const {
  // The two file helpers report in opposite senses: a true result here means failure, while a
  // value from writeFileAtomically means success. The caller must already hold lock_, as lastGood_
  // is read below.
  if (createFolders(cachePath_.parent_path())) {
    return false;
  }
  // The replace handler keeps dump from throwing on text that is not valid UTF-8.
  const std::string bytes = json(lastGood_).dump(-1, ' ', false, json::error_handler_t::replace);
  return writeFileAtomically(cachePath_, bytes, {.mode = 0600}).has_value();
}

}  // namespace brindlecove
