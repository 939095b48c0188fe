#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Tolerant readers of single JSON values, as the family server's documents are read:
// numbers and booleans are one kind of value, anything else counts as missing.
namespace brindlecove::json_read {

// Parses a JSON document from outside. Unlike nlohmann's parse it never throws, and it
// refuses nesting deeper than `maxDepth` before parsing, since writing or comparing such a
// value recurses once per level.
std::expected<nlohmann::json, std::string> parse(std::string_view bytes, int maxDepth = 512);

// A JSON string as it stands.
std::optional<std::string> text(const nlohmann::json& value);

// A JSON number cut toward zero to a signed 64-bit integer, saturating at its limits;
// true and false count as 1 and 0. NaN and infinities count as missing.
std::optional<int64_t> integer(const nlohmann::json& value);

// A finite JSON number as a double; true and false count as 1 and 0.
std::optional<double> number(const nlohmann::json& value);

// A JSON boolean; the numbers 1 and 0 count as true and false.
std::optional<bool> truth(const nlohmann::json& value);

// The member `key` of `object`, or null when `object` is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& object, const std::string& key);

}  // namespace brindlecove::json_read
