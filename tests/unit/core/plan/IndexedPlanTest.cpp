// The indexed plan answers every decision exactly as a plain walk of the plan's lists does:
// random plans, hand-built with values the parser would refuse as well, against a walk written
// straight from the engine's rules, at random moments and at the exact instants things lapse.
#include "core/plan/IndexedPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <date/date.h>

#include "core/plan/EnforcementEngine.h"
#include "core/base/LocalTime.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

using TimePoint = EnforcementEngine::TimePoint;
using std::chrono::milliseconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---- The plain walk, in plan order, as the engine's rules read. ----

bool matches(std::string_view planName, std::string_view identifier) {
  return text::equalsIgnoringCase(planName, identifier);
}

// The expiry itself is already too late, as the comparison is strict. Zero and negative values
// never count as running, so a grant or pause without a usable time has no effect.
bool beforeExpiry(TimePoint now, int64_t expiresAtMs) {
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return expiresAtMs > 0 && seconds < static_cast<double>(expiresAtMs) / 1000.0;
}

// Adds without wrapping: kMax - 10 plus 20 gives kMax. A signed sum overflows only when both terms
// have the same sign, so the sign of b tells which limit applies.
int64_t saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? kMax : kMin) : sum;
}

bool lists(const ScheduleWindow& window, int day) {
  return std::find(window.days.begin(), window.days.end(), day) != window.days.end();
}

// Returns the first window in plan order that is in force at the local time of the plan's zone,
// even if later ones overlap it.
std::optional<ScheduleWindow> walkWindows(const EnforcementPlan& plan, TimePoint now) {
  const date::local_seconds local = localTime(plan.timezone, now);
  const date::local_days day = date::floor<date::days>(local);
  const int today = static_cast<int>(date::weekday{day}.iso_encoding());
  // ISO weekdays run from 1 for Monday to 7 for Sunday, so the day before Monday is 7, not 0.
  const int yesterday = today == 1 ? 7 : today - 1;
  const int minute = static_cast<int>(date::floor<std::chrono::minutes>(local - day).count());
  for (const ScheduleWindow& w : plan.schedules) {
    // A start before the end stays within a listed day. Otherwise the window runs into the next
    // morning: with days {5, 6} and 1320-420, Saturday at minute 400 is covered because Friday is
    // listed and 400 < 420. Equal minutes take this second branch too and cover 24 hours from the
    // start.
    const bool inForce = w.startMinute < w.endMinute
                             ? lists(w, today) && w.startMinute <= minute && minute < w.endMinute
                             : (lists(w, today) && minute >= w.startMinute) ||
                                   (lists(w, yesterday) && minute < w.endMinute);
    if (inForce) {
      return w;
    }
  }
  return std::nullopt;
}

// The order of the checks decides the reason reported. An app that is both blocked and within a
// window is blocked, and a pause hides a window.
EnforcementDecision walk(const EnforcementPlan& plan,
                         std::string_view executable,
                         int64_t used,
                         TimePoint now) {
  using R = EnforcementReason;
  const std::string id = text::trimmed(executable);
  if (id.empty()) {
    return {.allowed = true, .reason = R::allowed};
  }
  const AppRule* rule = nullptr;
  // Only the first matching rule counts; a later duplicate is never consulted, even if it is more
  // lenient.
  for (const AppRule& r : plan.appRules) {
    if (matches(r.packageName, id)) {
      rule = &r;
      break;
    }
  }
  if (rule && rule->alwaysAllowed) {
    return {.allowed = true, .reason = R::alwaysAllowed};
  }
  // The first matching exception settles the matter as well: once it has lapsed, a later one for
  // the same app does not help.
  for (const AppException& e : plan.appExceptions) {
    if (matches(e.packageName, id)) {
      if (beforeExpiry(now, e.expiresAtMs)) {
        return {.allowed = true, .reason = R::temporaryException};
      }
      break;
    }
  }
  const AppAction action = rule ? rule->action : plan.defaultAppAction;
  if (action == AppAction::pendingReview) {
    return {.allowed = false, .reason = R::pendingReview};
  }
  if (action == AppAction::block) {
    return {.allowed = false, .reason = R::blocked};
  }
  if (plan.pause.active && beforeExpiry(now, plan.pause.untilMs)) {
    return {.allowed = false, .reason = R::paused};
  }
  if (const auto window = walkWindows(plan, now)) {
    return {.allowed = false, .reason = R::scheduled, .label = window->label};
  }
  // The limited action restricts nothing by itself. When it comes from the default, or from a rule
  // without a limit, the app falls through to allowed.
  if (action == AppAction::limited && rule && rule->dailyLimitMinutes) {
    int64_t granted = 0;
    // Saturation makes the order matter: kMax, 5, -20 gives kMax - 20, whereas kMax, -20, 5 gives
    // kMax - 15.
    for (const TimeGrant& g : plan.timeGrants) {
      if (beforeExpiry(now, g.expiresAtMs) && (!g.packageName || matches(*g.packageName, id))) {
        granted = saturating(granted, g.minutes);
      }
    }
    const int64_t allowed = saturating(*rule->dailyLimitMinutes, granted);
    // Reaching the limit is enough to stop: 60 used of 60 is refused.
    const bool under = used < allowed;
    return {.allowed = under,
            .reason = under ? R::allowed : R::limitReached,
            .minutesUsed = used,
            .minutesAllowed = allowed};
  }
  return {.allowed = true, .reason = R::allowed};
}

// ---- Random plans and moments. ----

// Names that fold alike in ways plain lower-casing misses, and broken UTF-8.
const char* const kNames[] = {"com.example.game",
                              "COM.Example.GAME",
                              "com.example.game2",
                              "org.mozilla.firefox",
                              "Stra\u00DFe",
                              "STRASSE",
                              "strasse",
                              "\u212Aelvin",
                              "kelvin",
                              "\u00C9cole",
                              "\u00E9cole",
                              "\xff",
                              "\xfe",
                              "a",
                              "A",
                              " com.example.game",
                              "com.example.game\n"};
// The two empty entries leave each end of the name bare in two draws out of seven.
const char* const kPadding[] = {"", "", " ", "\n", "\t ", "\u00A0", "\u3000"};
const char* const kZones[] = {"UTC",
                              "America/New_York",
                              "Europe/Berlin",
                              "Asia/Kathmandu",
                              "Australia/Lord_Howe",
                              "Nowhere/Special",
                              "",
                              "../etc/passwd"};
// Saturday 2024-03-09 00:00 UTC: the week holds the United States' change to summer time.
const int64_t kBaseMs = 1709942400000;

// Draws plans and questions about them from one seeded generator. Each call advances it, so an
// extra draw anywhere changes all that follows for that seed.
class RandomPlans {
 public:
  explicit RandomPlans(uint32_t seed) : random_(seed) {}

  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
  bool chance(int inTen) { return pick(10) < inTen; }

  std::string name() {
    std::string n = kNames[pick(std::size(kNames))];
    if (chance(3)) {
      // Only ASCII letters are changed, byte by byte, so the bytes of multibyte characters stay
      // intact.
      for (char& c : n) {
        if (c >= 'a' && c <= 'z' && chance(5)) {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
    }
    return n;
  }

  std::string identifier() {
    const std::string n = chance(1) ? "org.unknown.app" : name();
    return kPadding[pick(std::size(kPadding))] + n + kPadding[pick(std::size(kPadding))];
  }

  // Expiries around the week of the moments, and the odd values the plan may carry.
  int64_t expiry() {
    const int64_t odd[] = {0, -1, kMax, kMin, 1};
    if (chance(2)) {
      return odd[pick(std::size(odd))];
    }
    return kBaseMs + std::uniform_int_distribution<int64_t>(0, 8 * 86400)(random_) * 1000 +
           pick(3) - 1;
  }

  int64_t minutes() {
    // kMax - 10 lets a small grant push the sum past the limit.
    const int64_t odd[] = {0, -20, kMax, kMin, kMax - 10};
    return chance(2) ? odd[pick(std::size(odd))] : 1 + pick(120);
  }

  int minute() {
    const int edges[] = {-1, 0, 1, 419, 420, 1320, 1438, 1439, 1440, 5000};
    return chance(3) ? edges[pick(std::size(edges))] : pick(1440);
  }

  // Labelled apart from every other window, so that the one found tells which it was.
  ScheduleWindow window() {
    ScheduleWindow window{.id = "w", .label = "Window " + std::to_string(++windows_)};
    // Counting down to 0 inclusive gives one to four days, never an empty list.
    for (int d = pick(4); d >= 0; --d) {
      window.days.push_back(pick(10) - 1);  // -1 to 8: days outside the week too
    }
    window.startMinute = minute();
    // Equal minutes would seldom come up by chance, so they are forced in about one window in ten.
    window.endMinute = chance(1) ? window.startMinute : minute();
    return window;
  }

  EnforcementPlan plan() {
    static const AppAction kActions[] = {AppAction::allow, AppAction::block, AppAction::limited,
                                         AppAction::pendingReview};
    EnforcementPlan plan;
    plan.defaultAppAction = kActions[pick(4)];
    plan.timezone = kZones[pick(std::size(kZones))];
    // Up to eleven rules drawn from names that often fold alike make duplicates common, which
    // tests that the first one wins.
    for (int n = pick(12); n > 0; --n) {
      std::optional<int64_t> limit;
      if (chance(6)) {
        limit = minutes();
      }
      plan.appRules.push_back({name(), kActions[pick(4)], limit, chance(2)});
    }
    for (int n = pick(6); n > 0; --n) {
      plan.schedules.push_back(window());
    }
    plan.pause = {.active = chance(3), .untilMs = expiry()};
    for (int n = pick(6); n > 0; --n) {
      plan.timeGrants.push_back(
          {chance(3) ? std::nullopt : std::optional(name()), minutes(), expiry()});
    }
    for (int n = pick(5); n > 0; --n) {
      plan.appExceptions.push_back({name(), expiry()});
    }
    return plan;
  }

  // A moment in the week, or exactly at (or a millisecond around) one of the plan's expiries.
  TimePoint moment(const EnforcementPlan& plan) {
    std::vector<int64_t> instants;
    for (const auto& g : plan.timeGrants) {
      instants.push_back(g.expiresAtMs);
    }
    for (const auto& e : plan.appExceptions) {
      instants.push_back(e.expiresAtMs);
    }
    // Always added, so the list is never empty and pick gets a count of at least 1.
    instants.push_back(plan.pause.untilMs);
    const int64_t at = instants[static_cast<std::size_t>(pick(static_cast<int>(instants.size())))];
    // The range keeps out the odd expiries such as kMin and kMax, where adding or subtracting a
    // millisecond could overflow.
    if (chance(3) && at > kBaseMs - 86400000 && at < kBaseMs + 9 * 86400000LL) {
      return TimePoint{milliseconds{at + pick(3) - 1}};
    }
    return TimePoint{milliseconds{kBaseMs}} +
           std::chrono::seconds{std::uniform_int_distribution<int64_t>(0, 8 * 86400)(random_)};
  }

  int64_t used() {
    const int64_t odd[] = {0, 59, 60, 75, kMax, -1};
    return odd[pick(std::size(odd))];
  }

 private:
  std::mt19937 random_;
  int windows_ = 0;
};

// Compares whole decisions, label and minutes included, over 3000 plans with 40 moments each. The
// seed is fixed, so the plan and decision numbers in a failure lead back to the same draw.
TEST(IndexedPlanTest, DecidesAsAWalkOfThePlanDoes) {
  RandomPlans random(20);
  for (int p = 0; p < 3000; ++p) {
    const EnforcementPlan plan = random.plan();
    const IndexedPlan indexed(plan);
    for (int d = 0; d < 40; ++d) {
      const std::string identifier = random.identifier();
      const int64_t used = random.used();
      const TimePoint now = random.moment(plan);
      ASSERT_EQ(EnforcementEngine::decide(indexed, identifier, used, now),
                walk(plan, identifier, used, now))
          << "plan " << p << " decision " << d << " identifier \"" << identifier << "\" at "
          << now.time_since_epoch().count();
      ASSERT_EQ(EnforcementEngine::activeWindow(indexed, now), walkWindows(plan, now))
          << "plan " << p << " decision " << d;
    }
  }
}

// Every minute of a week over plans dense with windows, overlapping and across midnight.
TEST(IndexedPlanTest, FindsTheFirstWindowInForceAtEveryMinuteOfTheWeek) {
  RandomPlans random(21);
  for (int p = 0; p < 20; ++p) {
    EnforcementPlan plan = random.plan();
    // Replaces the random zone with one of the first four in turn, which includes New York with
    // its clock change that week.
    plan.timezone = kZones[p % 4];
    for (int n = 0; n < 30; ++n) {
      plan.schedules.push_back(random.window());
    }
    const IndexedPlan indexed(plan);
    // Two hours past the full week also cover the step from its last day back to the first
    // weekday.
    for (int minute = 0; minute < 7 * 1440 + 120; ++minute) {
      const TimePoint now = TimePoint{milliseconds{kBaseMs}} + std::chrono::minutes{minute};
      ASSERT_EQ(EnforcementEngine::activeWindow(indexed, now), walkWindows(plan, now))
          << "plan " << p << " minute " << minute;
    }
  }
}

// The plan handed back must equal the one given, order and duplicates included; an index built
// without a plan holds the default one.
TEST(IndexedPlanTest, KeepsThePlanItWasGiven) {
  RandomPlans random(22);
  const EnforcementPlan plan = random.plan();
  EXPECT_EQ(IndexedPlan(plan).plan(), plan);
  EXPECT_EQ(IndexedPlan().plan(), EnforcementPlan{});
}

}  // namespace
}  // namespace brindlecove
