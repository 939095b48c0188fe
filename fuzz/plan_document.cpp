// The plan document and the engine's decisions over it: whatever arrives, the parsed plan
// keeps its promised shape, is the plan a walk of the parsed document tree gives, and every
// decision is coherent, the same over the indexed plan as over the plan, and unchanged by the
// case or the surrounding white space of the identifier.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "core/sites/BlockedHosts.h"
#include "core/plan/EnforcementEngine.h"
#include "core/plan/EnforcementPlan.h"
#include "core/plan/IndexedPlan.h"
#include "core/base/Text.h"
#include "support/PlanTreeWalk.h"

namespace brindlecove {
namespace {

using TimePoint = EnforcementEngine::TimePoint;

void checkShape(const EnforcementPlan& plan) {
  for (const AppRule& rule : plan.appRules) {
    FUZZ_CHECK(!rule.packageName.empty());
    FUZZ_CHECK(text::trimmed(rule.packageName) == rule.packageName);
    FUZZ_CHECK(!rule.dailyLimitMinutes || *rule.dailyLimitMinutes > 0);
  }
  for (const ScheduleWindow& window : plan.schedules) {
    FUZZ_CHECK(window.startMinute >= 0 && window.startMinute < 1440);
    FUZZ_CHECK(window.endMinute >= 0 && window.endMinute < 1440);
    FUZZ_CHECK(window.startMinute != window.endMinute);
    FUZZ_CHECK(!window.days.empty());
    FUZZ_CHECK(std::all_of(window.days.begin(), window.days.end(),
                           [](int day) { return day >= 1 && day <= 7; }));
  }
  for (const TimeGrant& grant : plan.timeGrants) {
    FUZZ_CHECK(grant.minutes > 0);
  }
  for (const AppException& exception : plan.appExceptions) {
    FUZZ_CHECK(!exception.packageName.empty());
  }
}

// The text reader builds the plan that walking the parsed document tree builds, but for the
// ids each makes up afresh for windows without one.
void checkSameAsTreeWalk(std::string_view document, const EnforcementPlan& plan) {
  EnforcementPlan read = plan;
  EnforcementPlan walked = testing::planByTreeWalk(document);
  FUZZ_CHECK(read.schedules.size() == walked.schedules.size());
  testing::blankMadeUpIds(read, walked);
  FUZZ_CHECK(read == walked);
}

// A moment `ms` milliseconds after 1970, kept where nanoseconds cannot overflow.
TimePoint at(int64_t ms) {
  constexpr int64_t kLimit = 9'000'000'000'000;
  return TimePoint{std::chrono::milliseconds{std::clamp(ms, -kLimit, kLimit)}};
}

// The moments where decisions change: around every expiry in the plan, and a few fixed ones.
std::vector<TimePoint> moments(const EnforcementPlan& plan) {
  std::vector<int64_t> ms = {0, 1'717'761'600'000, 1'767'225'600'000};
  ms.push_back(plan.pause.untilMs);
  for (const TimeGrant& grant : plan.timeGrants) {
    ms.push_back(grant.expiresAtMs);
  }
  for (const AppException& exception : plan.appExceptions) {
    ms.push_back(exception.expiresAtMs);
  }
  std::vector<TimePoint> out = {TimePoint::min(), TimePoint::max()};
  for (std::size_t i = 0; i < ms.size() && i < 8; ++i) {
    for (const int64_t delta : {-1, 0, 1}) {
      const int64_t value = ms[i];
      const bool fits = delta >= 0 ? value <= std::numeric_limits<int64_t>::max() - delta
                                   : value >= std::numeric_limits<int64_t>::min() - delta;
      out.push_back(at(fits ? value + delta : value));
    }
  }
  return out;
}

std::string asciiUpper(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

// The first entry of `list` whose name equals `name` ignoring case, by walking the list.
template <typename Entry>
const Entry* firstNamed(const std::vector<Entry>& list, const std::string& name) {
  const std::string wanted = text::trimmed(name);
  for (const Entry& entry : list) {
    if (!wanted.empty() && text::equalsIgnoringCase(entry.packageName, wanted)) {
      return &entry;
    }
  }
  return nullptr;
}

void checkDecision(const IndexedPlan& indexed,
                   const std::string& name,
                   int64_t minutesUsed,
                   TimePoint now) {
  const EnforcementPlan& plan = indexed.plan();
  const EnforcementDecision d = EnforcementEngine::decide(indexed, name, minutesUsed, now);
  // The index answers as the plan itself does.
  FUZZ_CHECK(EnforcementEngine::decide(plan, name, minutesUsed, now) == d);
  FUZZ_CHECK(EnforcementEngine::activeWindow(indexed, now) ==
             EnforcementEngine::activeWindow(plan, now));
  // The first rule of that name decides, as a walk of the rules finds it.
  if (const AppRule* rule = firstNamed(plan.appRules, name)) {
    if (rule->alwaysAllowed) {
      FUZZ_CHECK(d.reason == EnforcementReason::alwaysAllowed);
    } else if (rule->action == AppAction::block && !firstNamed(plan.appExceptions, name)) {
      FUZZ_CHECK(d.reason == EnforcementReason::blocked);
    }
  }
  const bool allowingReason = d.reason == EnforcementReason::allowed ||
                              d.reason == EnforcementReason::alwaysAllowed ||
                              d.reason == EnforcementReason::temporaryException;
  FUZZ_CHECK(d.allowed == allowingReason);
  FUZZ_CHECK(d.label.has_value() == (d.reason == EnforcementReason::scheduled));
  FUZZ_CHECK(d.minutesRemaining() >= 0);
  FUZZ_CHECK(EnforcementEngine::explain(d, name).empty() == d.allowed);
  if (d.reason == EnforcementReason::scheduled) {
    const auto window = EnforcementEngine::activeWindow(indexed, now);
    FUZZ_CHECK(window.has_value());
    FUZZ_CHECK(window->label == *d.label);
  }
  // Matching ignores case and the white space around the identifier.
  FUZZ_CHECK(EnforcementEngine::decide(indexed, asciiUpper(name), minutesUsed, now) == d);
  FUZZ_CHECK(EnforcementEngine::decide(indexed, " \t" + name + "\n", minutesUsed, now) == d);
}

}  // namespace
}  // namespace brindlecove

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const EnforcementPlan plan = EnforcementPlan::parse(document);
  checkShape(plan);
  checkSameAsTreeWalk(document, plan);

  std::vector<std::string> names = {"", "com.example.game"};
  std::vector<int64_t> minutes = {0, std::numeric_limits<int64_t>::max(),
                                  std::numeric_limits<int64_t>::min()};
  for (std::size_t i = 0; i < plan.appRules.size() && i < 4; ++i) {
    names.push_back(plan.appRules[i].packageName);
    if (const auto limit = plan.appRules[i].dailyLimitMinutes) {
      minutes.push_back(*limit - 1);
      minutes.push_back(*limit);
    }
  }
  for (std::size_t i = 0; i < plan.appExceptions.size() && i < 2; ++i) {
    names.push_back(plan.appExceptions[i].packageName);
  }
  for (std::size_t i = 0; i < plan.timeGrants.size() && i < 2; ++i) {
    names.push_back(plan.timeGrants[i].packageName.value_or(""));
  }
  // Each name at every moment, and against every minute count at one moment.
  const IndexedPlan indexed(plan);
  for (const std::string& name : names) {
    for (const TimePoint now : moments(plan)) {
      checkDecision(indexed, name, 0, now);
    }
    for (const int64_t used : minutes) {
      checkDecision(indexed, name, used, at(1'717'761'600'000));
    }
  }

  // The web section of the same document: lower-cased names only.
  for (const std::string& name : blockedHosts(document)) {
    FUZZ_CHECK(text::lowercased(name) == name);
  }
  return 0;
}
