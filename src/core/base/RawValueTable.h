#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace brindlecove {

// The text names of an enumeration's members as they travel on the wire. Lookups compare
// exactly, case included.
template <typename Enum, std::size_t N>
struct RawValueTable {
  std::array<std::pair<Enum, std::string_view>, N> entries;

  constexpr std::string_view rawValue(Enum member) const {
    for (const auto& [candidate, raw] : entries) {
      if (candidate == member) {
        return raw;
      }
    }
    return {};
  }

  constexpr std::optional<Enum> member(std::string_view raw) const {
    for (const auto& [candidate, value] : entries) {
      if (value == raw) {
        return candidate;
      }
    }
    return std::nullopt;
  }
};

}  // namespace brindlecove
