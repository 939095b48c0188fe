#include "core/plan/EnforcementEngine.h"

#include <limits>

#include "core/base/Text.h"

namespace brindlecove {
namespace {

double secondsSince1970(EnforcementEngine::TimePoint now) {
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

// Expiry tests are strict: at the instant itself the thing no longer applies; 0 or less
// means no expiry was given and nothing applies.
bool isBeforeExpiry(double nowSeconds, int64_t expiresAtMs) {
  return expiresAtMs > 0 && nowSeconds < static_cast<double>(expiresAtMs) / 1000.0;
}

// Absurd plan values must neither wrap nor trap.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// The grants for the application and for any application, added in plan order.
int64_t grantedMinutes(const IndexedPlan& plan, std::string_view folded, double nowSeconds) {
  int64_t minutes = 0;
  plan.forEachGrant(folded, [&](const TimeGrant& grant) {
    if (isBeforeExpiry(nowSeconds, grant.expiresAtMs)) {
      minutes = saturatingAdd(minutes, grant.minutes);
    }
  });
  return minutes;
}

EnforcementDecision decision(bool allowed, EnforcementReason reason) {
  return EnforcementDecision{.allowed = allowed, .reason = reason};
}

}  // namespace

EnforcementDecision EnforcementEngine::decide(const IndexedPlan& indexed,
                                              std::string_view executable,
                                              int64_t minutesUsedToday,
                                              TimePoint now) {
  const std::string identifier = text::trimmed(executable);
  if (identifier.empty()) {
    return decision(true, EnforcementReason::allowed);
  }
  // Names match whole and without regard to case: equal once both are case-folded.
  const std::string folded = text::caseFolded(identifier);
  const EnforcementPlan& plan = indexed.plan();

  // Only the first rule for a name counts; a later one is never consulted.
  const AppRule* rule = indexed.ruleNamed(folded);
  if (rule != nullptr && rule->alwaysAllowed) {
    return decision(true, EnforcementReason::alwaysAllowed);
  }

  // Likewise the first exception alone decides, even when it has lapsed.
  const double nowSeconds = secondsSince1970(now);
  const AppException* exception = indexed.exceptionNamed(folded);
  if (exception != nullptr && isBeforeExpiry(nowSeconds, exception->expiresAtMs)) {
    return decision(true, EnforcementReason::temporaryException);
  }

  const AppAction action = rule != nullptr ? rule->action : plan.defaultAppAction;
  if (action == AppAction::pendingReview) {
    return decision(false, EnforcementReason::pendingReview);
  }
  if (action == AppAction::block) {
    return decision(false, EnforcementReason::blocked);
  }
  if (plan.pause.active && isBeforeExpiry(nowSeconds, plan.pause.untilMs)) {
    return decision(false, EnforcementReason::paused);
  }
  if (const ScheduleWindow* window = indexed.windowInForce(now)) {
    EnforcementDecision scheduled = decision(false, EnforcementReason::scheduled);
    scheduled.label = window->label;
    return scheduled;
  }
  if (action == AppAction::limited && rule != nullptr && rule->dailyLimitMinutes) {
    const int64_t minutesAllowed =
        saturatingAdd(*rule->dailyLimitMinutes, grantedMinutes(indexed, folded, nowSeconds));
    const bool underLimit = minutesUsedToday < minutesAllowed;
    EnforcementDecision limited = decision(
        underLimit, underLimit ? EnforcementReason::allowed : EnforcementReason::limitReached);
    limited.minutesUsed = minutesUsedToday;
    limited.minutesAllowed = minutesAllowed;
    return limited;
  }
  return decision(true, EnforcementReason::allowed);
}

EnforcementDecision EnforcementEngine::decide(const EnforcementPlan& plan,
                                              std::string_view executable,
                                              int64_t minutesUsedToday,
                                              TimePoint now) {
  return decide(IndexedPlan(plan), executable, minutesUsedToday, now);
}

std::optional<ScheduleWindow> EnforcementEngine::activeWindow(const IndexedPlan& plan,
                                                              TimePoint now) {
  const ScheduleWindow* window = plan.windowInForce(now);
  return window != nullptr ? std::optional<ScheduleWindow>(*window) : std::nullopt;
}

std::optional<ScheduleWindow> EnforcementEngine::activeWindow(const EnforcementPlan& plan,
                                                              TimePoint now) {
  return activeWindow(IndexedPlan(plan), now);
}

std::string EnforcementEngine::explain(const EnforcementDecision& decision,
                                       std::string_view displayName) {
  const std::string name(displayName);
  switch (decision.reason) {
    case EnforcementReason::blocked:
      return name + " is not allowed on this computer. Your family set that.";
    case EnforcementReason::pendingReview:
      return name +
             " is waiting for a parent to say yes. Ask a parent to allow it: it is waiting "
             "for them in the Brindlecove app's Family feed. You can open it once they have.";
    case EnforcementReason::paused:
      return "Everything is paused right now, so " + name + " has closed.";
    case EnforcementReason::scheduled:
      return "It is " + decision.label.value_or("a quiet time") + ", so " + name + " has closed.";
    case EnforcementReason::limitReached:
      return "Today's time for " + name + " is used up \u2014 " +
             std::to_string(decision.minutesAllowed) + " minutes.";
    case EnforcementReason::allowed:
    case EnforcementReason::alwaysAllowed:
    case EnforcementReason::temporaryException:
      return {};
  }
  return {};
}

}  // namespace brindlecove
