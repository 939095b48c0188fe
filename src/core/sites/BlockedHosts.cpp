/*
 * Turns a plan into the list of names to block. The overloads taking text parse without
 * exceptions, so text that is not JSON becomes a discarded value, which is not an object and ends
 * as no section or an empty list. Both routes find the section through enabledWebSectionIn, and
 * the allowed names are gathered before the blocked ones are filtered against them.
 */
#include "core/sites/BlockedHosts.h"

#include <set>

#include "core/base/Text.h"

namespace brindlecove {
namespace {

using nlohmann::json;

// An array counts only when every element is a string; anything else counts as empty.
std::vector<std::string> texts(const json& web, const char* key) {
  const auto member = web.find(key);
  if (member == web.end() || !member->is_array()) {
    return {};
  }
  std::vector<std::string> found;
  for (const json& element : *member) {
    if (!element.is_string()) {
      return {};
    }
    found.push_back(element.get<std::string>());
  }
  return found;
}

}  // namespace

const json* enabledWebSectionIn(const json& plan) {
  if (!plan.is_object()) {
    return nullptr;
  }
  const auto web = plan.find("web");
  if (web == plan.end() || !web->is_object()) {
    return nullptr;
  }
  const auto enabled = web->find("enabled");
  if (enabled != web->end() && enabled->is_boolean() && !enabled->get<bool>()) {
    return nullptr;
  }
  return &*web;
}

std::optional<json> enabledWebSection(std::string_view plan) {
  const json document = json::parse(plan, nullptr, /*allow_exceptions=*/false);
  const json* web = enabledWebSectionIn(document);
  // Copied, because `document` is destroyed on return and the pointer into it would dangle.
  return web != nullptr ? std::optional(*web) : std::nullopt;
}

std::vector<std::string> blockedHosts(std::string_view plan) {
  return blockedHostsIn(json::parse(plan, nullptr, /*allow_exceptions=*/false));
}

std::vector<std::string> blockedHostsIn(const json& plan) {
  const json* web = enabledWebSectionIn(plan);
  if (web == nullptr) {
    return {};
  }
  std::set<std::string> allowed;
  for (const char* key : {"allowed_domains", "temporary_allowed"}) {
    for (const std::string& name : texts(*web, key)) {
      allowed.insert(text::lowercased(name));
    }
  }
  std::vector<std::string> blocked;
  for (const char* key : {"blocked_domains", "platform_domains"}) {
    for (const std::string& name : texts(*web, key)) {
      std::string lower = text::lowercased(name);
      if (!allowed.contains(lower)) {
        blocked.push_back(std::move(lower));
      }
    }
  }
  return blocked;
}

}  // namespace brindlecove
