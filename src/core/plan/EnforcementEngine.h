#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plan/EnforcementDecision.h"
#include "core/plan/EnforcementPlan.h"
#include "core/plan/IndexedPlan.h"

namespace brindlecove {

// Decides whether one application may run at one moment under a plan, and words a refusal
// for the child. Pure: no state, no clock of its own, never fails; callable from any thread.
class EnforcementEngine {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  EnforcementEngine() = delete;

  // `executable` is the application's identifier (bundle identifier, else executable file
  // name); it is trimmed and matched whole and without regard to case. Strongest first:
  // always allowed, temporary exception, pending review, block, pause, schedule, daily limit.
  // Decide over an `IndexedPlan` built once when the plan is decided about more than once:
  // given a bare plan, each call indexes it anew.
  static EnforcementDecision decide(const IndexedPlan& plan,
                                    std::string_view executable,
                                    int64_t minutesUsedToday,
                                    TimePoint now);
  static EnforcementDecision decide(const EnforcementPlan& plan,
                                    std::string_view executable,
                                    int64_t minutesUsedToday,
                                    TimePoint now);

  // The first window in plan order that is in force at `now` in the plan's time zone (UTC
  // when the zone is unknown).
  static std::optional<ScheduleWindow> activeWindow(const IndexedPlan& plan, TimePoint now);
  static std::optional<ScheduleWindow> activeWindow(const EnforcementPlan& plan, TimePoint now);

  // The sentence shown to the child for a refusal; empty for the allowing reasons.
  static std::string explain(const EnforcementDecision& decision, std::string_view displayName);
};

}  // namespace brindlecove
