#include "core/base/JsonRead.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlecove::json_read {
namespace {

// The deepest nesting of arrays and objects, brackets inside strings not counted.
int nestingDepth(std::string_view bytes) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view bytes, int maxDepth) {
  if (nestingDepth(bytes) > maxDepth) {
    return std::unexpected("the document is nested more than " + std::to_string(maxDepth) +
                           " levels deep");
  }
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<std::string> text(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::optional<double> number(const nlohmann::json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double d = value.get<double>();
  if (!std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

std::optional<int64_t> integer(const nlohmann::json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  const std::optional<double> d = number(value);
  if (!d) {
    return std::nullopt;
  }
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (*d >= kLimit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (*d <= -kLimit) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(std::trunc(*d));
}

std::optional<bool> truth(const nlohmann::json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double d = value.get<double>();
  if (d == 1.0) {
    return true;
  }
  if (d == 0.0) {
    return false;
  }
  return std::nullopt;
}

const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace brindlecove::json_read
