/*
 * Builds reproducible JSON plan documents for the benches. makePlanDocument fills one object from
 * per-index generators of rules, windows and grants; no randomness or shared state is involved, so
 * equal arguments give equal text. Rules, grants and lastRuleName take identifiers from the same
 * formatter, which keeps them matching. makePlanDocumentOfAbout rebuilds whole documents while it
 * searches for a rule count, with windows and grants held at ten.
 */
#include "PlanDocuments.h"

#include <algorithm>
#include <cstdio>

#include <date/date.h>
#include <nlohmann/json.hpp>

namespace brindlecove::bench {
namespace {

using nlohmann::json;

constexpr int64_t kYear2100Ms = 4102444800000;

std::string ruleName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "com.example.app%05d", index);
  return name;
}

// The last rule is forced to "limited", whatever its index, because lastRuleName promises callers
// a limited application. Elsewhere the action cycles by index: rule 6 of 200 is limited to 36
// minutes.
json rule(int index, int count) {
  static const char* const kActions[] = {"allow", "block", "limited", "pending_review"};
  const bool last = index == count - 1;
  const char* action = last ? "limited" : kActions[index % 4];
  json entry = {{"package_name", ruleName(index)}, {"action", action}};
  if (std::string_view(action) == "limited") {
    entry["daily_limit_minutes"] = 30 + index % 90;
  }
  if (index % 50 == 7) {
    entry["always_allowed"] = true;
  }
  return entry;
}

json window(int index) {
  // Days 1 to 6 only; windows across midnight end by 07:00, so Sunday after 07:00 is free.
  const bool overnight = index % 3 == 0;
  // Minutes of the day: window 3 runs from 1203 (20:03) to 303 (05:03), so an end below the start
  // means the next morning. Daytime windows end by minute 1168 and never cross midnight.
  const int start = overnight ? 1200 + index % 200 : 480 + index % 600;
  const int end = overnight ? 300 + index % 120 : start + 30 + index % 60;
  return {{"id", "window-" + std::to_string(index)},
          {"kind", "custom"},
          {"label", "Quiet time " + std::to_string(index)},
          {"days", json::array({1 + index % 6, 1 + (index + 2) % 6})},
          {"start_minute", start},
          {"end_minute", end}};
}

json grant(int index, int rules) {
  json entry = {{"minutes", 5 + index % 30}, {"expires_at_ms", kYear2100Ms}};
  if (index % 10 != 0) {
    // The remainder keeps the name among existing rules: grant 33 of 200 rules names rule 31. It
    // needs a rule count above zero.
    entry["package_name"] = ruleName((index * 7) % rules);
  }
  return entry;
}

}  // namespace

std::string lastRuleName(int rules) {
  return ruleName(rules - 1);
}

std::string makePlanDocument(int rules, int windows, int grants, int blockedNames) {
  json document = {{"timezone", "America/New_York"},
                   {"default_app_action", "allow"},
                   {"pause", {{"active", false}, {"scope", "recreational"}, {"until_ms", 0}}},
                   {"app_exceptions", json::array()},
                   {"web", json::object()},
                   {"diagnostics_enabled", false}};
  json& ruleList = document["app_rules"] = json::array();
  for (int i = 0; i < rules; ++i) {
    ruleList.push_back(rule(i, rules));
  }
  json& windowList = document["schedules"] = json::array();
  for (int i = 0; i < windows; ++i) {
    windowList.push_back(window(i));
  }
  json& grantList = document["time_grants"] = json::array();
  for (int i = 0; i < grants; ++i) {
    grantList.push_back(grant(i, rules));
  }
  // The first push_back turns the missing key into an array; with no blocked names, "web" stays an
  // empty object.
  for (int i = 0; i < blockedNames; ++i) {
    document["web"]["blocked_domains"].push_back("site" + std::to_string(i) + ".example" +
                                                 std::to_string(i % 7) + ".com");
  }
  return document.dump();
}

std::string makePlanDocumentOfAbout(std::size_t bytes) {
  const auto fits = [&](int rules) { return makePlanDocument(rules, 10, 10).size() <= bytes; };
  // Documents grow by about as much with each rule: start the search where that puts the
  // answer, so that few large documents are built on the way.
  const std::size_t base = makePlanDocument(1, 10, 10).size();
  const std::size_t perRule = (makePlanDocument(1025, 10, 10).size() - base) / 1024;
  // The added one is the rule already in base. With base 2000, perRule 100 and 65536 bytes, the
  // search opens at 636. A size below base starts at 1 and returns the one-rule document, though
  // it is larger than asked.
  int low = bytes > base ? static_cast<int>((bytes - base) / perRule) + 1 : 1;
  int step = 1;
  int high = low;
  if (fits(low)) {
    while (fits(low + step)) {
      low += step;
      step *= 2;
    }
    high = low + step;
  } else {
    // Steps down by 1, 2, 4 and so on until a count fits; high keeps the last count that did not,
    // which the bisection relies on.
    while (low > 1) {
      high = low;
      low = std::max(1, low - step);
      step *= 2;
      if (fits(low)) {
        break;
      }
    }
  }
  // The largest that fits lies in [low, high).
  while (high - low > 1) {
    const int middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return makePlanDocument(low, 10, 10);
}

std::chrono::system_clock::time_point quietFreeSunday() {
  // 2024-06-09 is a Sunday; 16:00 UTC is noon in New York.
  return date::sys_days{date::year{2024} / 6 / 9} + std::chrono::hours{16};
}

}  // namespace brindlecove::bench
