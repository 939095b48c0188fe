#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plan/EnforcementPlan.h"

namespace brindlecove::testing {

// The plan a document gives when it is parsed into a document tree that is then walked: how
// text was read before plans were built straight from the parser's events, kept as the
// reference the text reader must agree with.
inline EnforcementPlan planByTreeWalk(std::string_view document) {
  const nlohmann::json value =
      nlohmann::json::parse(document.begin(), document.end(), nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? EnforcementPlan{} : EnforcementPlan::parse(&value);
}

inline bool isMadeUpWindowId(const std::string& id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-'
               : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Blanks the ids each parse made up for the same window without one: they are fresh every
// time, and nothing else may differ.
inline void blankMadeUpIds(EnforcementPlan& a, EnforcementPlan& b) {
  if (a.schedules.size() != b.schedules.size()) {
    return;
  }
  for (std::size_t i = 0; i < a.schedules.size(); ++i) {
    std::string& first = a.schedules[i].id;
    std::string& second = b.schedules[i].id;
    if (first != second && isMadeUpWindowId(first) && isMadeUpWindowId(second)) {
      first.clear();
      second.clear();
    }
  }
}

// The plans of `document` read as text and by the tree walk, made-up ids blanked: the two
// must be equal.
struct TextAndTree {
  EnforcementPlan text;
  EnforcementPlan tree;
};

inline TextAndTree readBothWays(std::string_view document) {
  TextAndTree plans{EnforcementPlan::parse(document), planByTreeWalk(document)};
  blankMadeUpIds(plans.text, plans.tree);
  return plans;
}

}  // namespace brindlecove::testing
