#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlecove {

// The plan's "web" object when the plan document is a JSON object holding one and "enabled"
// is not the boolean false; none otherwise.
std::optional<nlohmann::json> enabledWebSection(std::string_view plan);
// The same for a parsed plan; the section points into `plan`.
const nlohmann::json* enabledWebSectionIn(const nlohmann::json& plan);

// The site names to block for the plan document: "blocked_domains" then "platform_domains",
// lower-cased, without those in "allowed_domains" or "temporary_allowed". Order and
// duplicates are kept; usability as a host name is the hosts file's business.
std::vector<std::string> blockedHosts(std::string_view plan);
std::vector<std::string> blockedHostsIn(const nlohmann::json& plan);

}  // namespace brindlecove
