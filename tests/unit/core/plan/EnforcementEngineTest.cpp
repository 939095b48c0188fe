/*
 * Runs tables of plans, identifiers and instants through the enforcement engine and compares its
 * decisions, active windows and sentences with expected ones. The instant is always passed in, so
 * no result depends on the clock of the machine. Plans are built directly as structs, without the
 * parser, which lets a row hold names and limits in exactly the form it needs. Small helpers build
 * windows and expected decisions, and each table row carries a name that is printed when it fails.
 */
#include "core/plan/EnforcementEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>

#include <date/date.h>

namespace brindlecove {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// EnforcementDecision and not in the unnamed one below. Without it, a failing row would not show
// its decision in this readable form.
void PrintTo(const EnforcementDecision& d, std::ostream* out) {
  *out << "{" << (d.allowed ? "allowed" : "denied") << " " << rawValue(d.reason) << " label "
       << d.label.value_or("none") << " " << d.minutesUsed << "/" << d.minutesAllowed << "}";
}

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = EnforcementEngine::TimePoint;
using R = EnforcementReason;

// Drives sums to the edge of overflow. A limit of kMax plus a grant of kMax has to stay at kMax,
// so kMax - 1 minutes used is still under the limit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Adds the time of day to the count of whole days since the epoch, with no time zone involved.
// Rows about other zones therefore state the UTC instant and leave the conversion to the engine.
TimePoint utc(int year, int month, int day, int hour, int minute, int second = 0) {
  return date::sys_days{date::year{year} / month / day} + hours{hour} + minutes{minute} +
         seconds{second};
}

// Plans hold expiry times as milliseconds since the epoch, while the engine takes a time point;
// this turns one into the other.
int64_t msAt(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Friday 2024-06-07, noon UTC.
const TimePoint kNow = utc(2024, 6, 7, 12, 0);
// An expiry equal to this instant has already lapsed: exceptions, grants and pauses are live only
// while now is before their end. An end of 0 counts as lapsed too, not as unlimited.
const int64_t kNowMs = msAt(kNow);
const int64_t kLater = msAt(kNow + hours{1});
const int64_t kEarlier = msAt(kNow - hours{1});

// Start and end are minutes after local midnight, so 540 is 09:00; the start is inside the window
// and the end is outside. Days run from 1 for Monday to 7 for Sunday.
ScheduleWindow window(std::string label, std::vector<int> days, int start, int end) {
  // Designated initializers are evaluated in order, so id copies the label before the next line
  // moves it away. Swapping the two would leave id with a moved-from string.
  return ScheduleWindow{.id = label,
                        .label = std::move(label),
                        .days = std::move(days),
                        .startMinute = start,
                        .endMinute = end};
}

// In force at kNow, and not.
const ScheduleWindow kLunch = window("Lunch", {5}, 690, 780);
// Noon is minute 720 of a Friday, day 5. Homework ended at minute 600, while Lunch (690 to 780)
// and Break (700 to 760) both cover it, which lets a row check that plan order picks the label.
const ScheduleWindow kHomework = window("Homework", {5}, 540, 600);
const ScheduleWindow kBreak = window("Break", {5}, 700, 760);
// Active and ending an hour after kNow; both are needed for a pause to take effect.
const PauseState kPaused{true, "recreational", kLater};

// Label and minutes keep the defaults of the struct, so this fits only outcomes that report
// neither, such as an exception that skips the daily limit.
EnforcementDecision allowedBy(R reason) {
  return {.allowed = true, .reason = reason};
}
EnforcementDecision deniedBy(R reason) {
  return {.allowed = false, .reason = reason};
}
// Only a schedule denial carries a label, taken from the first window in force.
EnforcementDecision scheduled(std::string label) {
  return {.allowed = false, .reason = R::scheduled, .label = std::move(label)};
}
// The allowance is the daily limit plus the live grants: 60 with a grant of 15 gives 75, so 60
// minutes used is still allowed. Use equal to the allowance is denied, as with 85 of 85.
EnforcementDecision counted(bool allowed, int64_t used, int64_t minutesAllowed) {
  return {.allowed = allowed,
          .reason = allowed ? R::allowed : R::limitReached,
          .minutesUsed = used,
          .minutesAllowed = minutesAllowed};
}

// One call of decide at kNow with the whole decision it should return.
struct DecideCase {
  const char* name;
  EnforcementPlan plan;
  std::string executable;
  // Matters only when a limited rule with a limit is reached. A limited default, a limited rule
  // without a number and a number on an allow rule all leave 500 minutes allowed.
  int64_t minutesUsed;
  EnforcementDecision expected;
};

// Shares its name with the two rules below, because only the first matching rule counts: placed
// before kAlways it blocks, placed after it is never consulted.
const AppRule kBlocked{"com.a", AppAction::block};
// The nullopt stands for the daily limit and is there to reach the last field, which marks the
// application as always allowed.
const AppRule kAlways{"com.a", AppAction::allow, std::nullopt, true};
const AppRule kLimited60{"com.a", AppAction::limited, 60};

// The rows fix the order of the checks: always-allowed rule, temporary exception, pending review
// or block, pause, schedule, daily limit. The first that applies decides, so rows with several
// causes at once show which one wins. In the row that adds up grants, 60 + 15 + 10 gives 85; the
// rest are skipped for another name, an untrimmed name, or an expiry that is past, zero or equal
// to now. Moving a check in the engine changes the reason reported even where the verdict stays
// the same.
const DecideCase kDecideCases[] = {
    // Names.
    {"blank identifier", {.defaultAppAction = AppAction::block}, " \n\t", 0, allowedBy(R::allowed)},
    {"identifier trimmed, case ignored",
     {.appRules = {{"COM.EXAMPLE.GAME", AppAction::block}}},
     "com.example.Game\n",
     0,
     deniedBy(R::blocked)},
    {"no prefix matching",
     {.appRules = {{"com.example.game", AppAction::block}}},
     "com.example.game2",
     0,
     allowedBy(R::allowed)},
    {"accented names fold",
     {.appRules = {{"\u00C9COLE.app", AppAction::block}}},
     "\u00E9cole.APP",
     0,
     deniedBy(R::blocked)},
    {"full case folding",
     {.appRules = {{"Stra\u00DFe", AppAction::block}}},
     "STRASSE",
     0,
     deniedBy(R::blocked)},
    {"identifier that folds to ASCII",
     {.appRules = {{"keep", AppAction::block}}},
     "\u212Aeep",
     0,
     deniedBy(R::blocked)},

    // Always allowed, and only the first rule counts.
    {"block rule before always-allowed rule",
     {.appRules = {kBlocked, kAlways}},
     "com.a",
     0,
     deniedBy(R::blocked)},
    {"always-allowed rule first, during pause and window",
     {.appRules = {kAlways, kBlocked}, .schedules = {kLunch}, .pause = kPaused},
     "com.a",
     0,
     allowedBy(R::alwaysAllowed)},

    // Temporary exceptions.
    {"exception lifts a block",
     {.appRules = {kBlocked}, .appExceptions = {{"COM.A", kLater}}},
     "com.a",
     0,
     allowedBy(R::temporaryException)},
    {"exception lifts pending review",
     {.defaultAppAction = AppAction::pendingReview, .appExceptions = {{"com.a", kLater}}},
     "com.a",
     0,
     allowedBy(R::temporaryException)},
    {"exception during pause and window",
     {.schedules = {kLunch}, .pause = kPaused, .appExceptions = {{"com.a", kLater}}},
     "com.a",
     0,
     allowedBy(R::temporaryException)},
    {"exception past the daily limit",
     {.appRules = {kLimited60}, .appExceptions = {{"com.a", kLater}}},
     "com.a",
     90,
     allowedBy(R::temporaryException)},
    {"first exception decides even when lapsed",
     {.appRules = {kBlocked}, .appExceptions = {{"com.a", kEarlier}, {"com.a", kLater}}},
     "com.a",
     0,
     deniedBy(R::blocked)},
    {"exception without expiry",
     {.appRules = {kBlocked}, .appExceptions = {{"com.a", 0}}},
     "com.a",
     0,
     deniedBy(R::blocked)},
    {"exception at its expiry instant",
     {.appRules = {kBlocked}, .appExceptions = {{"com.a", kNowMs}}},
     "com.a",
     0,
     deniedBy(R::blocked)},
    {"exception names compared as given",
     {.appRules = {kBlocked}, .appExceptions = {{" com.a", kLater}}},
     "com.a",
     0,
     deniedBy(R::blocked)},

    // Actions, then pause.
    {"pending review before pause",
     {.defaultAppAction = AppAction::pendingReview, .pause = kPaused},
     "com.a",
     0,
     deniedBy(R::pendingReview)},
    {"block before pause",
     {.appRules = {kBlocked}, .pause = kPaused},
     "com.a",
     0,
     deniedBy(R::blocked)},
    {"default block", {.defaultAppAction = AppAction::block}, "com.a", 0, deniedBy(R::blocked)},
    {"rule overrides default",
     {.defaultAppAction = AppAction::block, .appRules = {{"com.a", AppAction::allow}}},
     "com.a",
     0,
     allowedBy(R::allowed)},
    {"pause", {.pause = kPaused}, "com.a", 0, deniedBy(R::paused)},
    {"pause without an end pauses nothing",
     {.pause = {true, "recreational", 0}},
     "com.a",
     0,
     allowedBy(R::allowed)},
    {"pause at its end instant",
     {.pause = {true, "recreational", kNowMs}},
     "com.a",
     0,
     allowedBy(R::allowed)},
    {"inactive pause",
     {.pause = {false, "recreational", kLater}},
     "com.a",
     0,
     allowedBy(R::allowed)},
    {"pause before schedule",
     {.schedules = {kLunch}, .pause = kPaused},
     "com.a",
     0,
     deniedBy(R::paused)},

    // Schedule.
    {"window in force", {.schedules = {kLunch}}, "com.a", 0, scheduled("Lunch")},
    {"first window in force gives the label",
     {.schedules = {kHomework, kLunch, kBreak}},
     "com.a",
     0,
     scheduled("Lunch")},
    {"no window in force", {.schedules = {kHomework}}, "com.a", 0, allowedBy(R::allowed)},
    {"schedule before daily limit",
     {.appRules = {kLimited60}, .schedules = {kLunch}},
     "com.a",
     90,
     scheduled("Lunch")},

    // Daily limit and grants.
    {"under the limit", {.appRules = {kLimited60}}, "com.a", 59, counted(true, 59, 60)},
    {"limit reached", {.appRules = {kLimited60}}, "com.a", 60, counted(false, 60, 60)},
    {"grant for any application",
     {.appRules = {kLimited60}, .timeGrants = {{{}, 15, kLater}}},
     "com.a",
     60,
     counted(true, 60, 75)},
    {"only live grants for this application add up",
     {.appRules = {kLimited60},
      .timeGrants = {{{}, 15, kLater},
                     {"COM.A", 10, kLater},
                     {"com.b", 100, kLater},
                     {" com.a", 100, kLater},
                     {{}, 100, kEarlier},
                     {{}, 100, 0},
                     {{}, 100, kNowMs}}},
     "com.a",
     85,
     counted(false, 85, 85)},
    {"limit and grants saturate",
     {.appRules = {{"com.a", AppAction::limited, kMax}}, .timeGrants = {{{}, kMax, kLater}}},
     "com.a",
     kMax - 1,
     counted(true, kMax - 1, kMax)},
    {"limited default without a rule",
     {.defaultAppAction = AppAction::limited},
     "com.a",
     500,
     allowedBy(R::allowed)},
    {"limited rule without a limit",
     {.appRules = {{"com.a", AppAction::limited}}},
     "com.a",
     500,
     allowedBy(R::allowed)},
    {"limit on an allow rule is not applied",
     {.appRules = {{"com.a", AppAction::allow, 10}}},
     "com.a",
     500,
     allowedBy(R::allowed)},
};

// Compares the whole decision, so a right verdict for the wrong reason fails as well.
TEST(EnforcementEngineTest, Decide) {
  for (const DecideCase& c : kDecideCases) {
    EXPECT_EQ(EnforcementEngine::decide(c.plan, c.executable, c.minutesUsed, kNow), c.expected)
        << c.name;
  }
}

// One lookup of the window in force, with the plan's time zone as part of the input.
struct WindowCase {
  const char* name;
  // An unknown, empty or malformed name falls back to UTC. The Tokyo rows depend on this: 09:30
  // UTC is inside Homework when read as UTC, but 18:30 and outside it when read as Tokyo time.
  std::string timezone;
  std::vector<ScheduleWindow> windows;
  // A UTC instant that the engine converts to local weekday and minute. Seconds are dropped, so
  // 09:59:59 is still minute 599 and inside a window ending at 600.
  TimePoint now;
  std::optional<std::string> expected;  // the label of the window in force
};

// 22:00 to 07:00, starting on the listed days.
ScheduleWindow overnight(std::vector<int> days) {
  // 1320 is 22 * 60 and 420 is 7 * 60; an end below the start marks a window that crosses
  // midnight. With day 5 it runs from Friday 22:00 to Saturday 07:00, so Friday at 06:00 is
  // outside unless day 4 is listed too.
  return window("Night", std::move(days), 1320, 420);
}

// Rows near a clock change come in pairs that one fixed offset could not satisfy. On Monday
// 2024-03-11, 13:00 UTC is 09:00 EDT and inside Homework, while 14:00 UTC is 10:00 and outside;
// under EST it would be the other way round. On the spring Sunday, 07:00 UTC is already 03:00, so
// the window from 120 to 180 never comes into force. In Kathmandu, 18:44 UTC on Monday is 00:29 on
// Tuesday, still inside the window that began on Monday at 23:00.
const WindowCase kWindowCases[] = {
    // UTC, a Friday window from 09:00 to 10:00.
    {"start is inside",
     "UTC",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 0),
     "Homework"},
    {"seconds are ignored",
     "UTC",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 59, 59),
     "Homework"},
    {"end is outside", "UTC", {window("Homework", {5}, 540, 600)}, utc(2024, 6, 7, 10, 0), {}},
    {"other day", "UTC", {window("Homework", {5}, 540, 600)}, utc(2024, 6, 6, 9, 30), {}},
    {"no windows", "UTC", {}, utc(2024, 6, 7, 9, 30), {}},
    {"first in plan order",
     "UTC",
     {window("A", {5}, 540, 600), window("B", {5}, 500, 700)},
     utc(2024, 6, 7, 9, 30),
     "A"},

    // Across midnight, belonging to the start day (Friday).
    {"evening part", "UTC", {overnight({5})}, utc(2024, 6, 7, 23, 0), "Night"},
    {"start minute", "UTC", {overnight({5})}, utc(2024, 6, 7, 22, 0), "Night"},
    {"before start", "UTC", {overnight({5})}, utc(2024, 6, 7, 21, 59), {}},
    {"morning part next day", "UTC", {overnight({5})}, utc(2024, 6, 8, 6, 59), "Night"},
    {"morning part ends", "UTC", {overnight({5})}, utc(2024, 6, 8, 7, 0), {}},
    {"morning of the start day", "UTC", {overnight({5})}, utc(2024, 6, 7, 6, 0), {}},
    {"morning of the start day, previous day listed",
     "UTC",
     {overnight({4, 5})},
     utc(2024, 6, 7, 6, 0),
     "Night"},

    // Week wrap: Sunday is Monday's yesterday.
    {"Sunday night into Monday", "UTC", {overnight({7})}, utc(2024, 6, 10, 6, 0), "Night"},
    {"Sunday evening", "UTC", {overnight({7})}, utc(2024, 6, 9, 23, 30), "Night"},
    {"Monday window on Sunday morning", "UTC", {overnight({1})}, utc(2024, 6, 9, 6, 0), {}},
    {"Monday window on Monday morning", "UTC", {overnight({1})}, utc(2024, 6, 10, 0, 30), {}},
    {"Monday window on Tuesday morning", "UTC", {overnight({1})}, utc(2024, 6, 11, 0, 30), "Night"},

    // New York springs forward on Sunday 2024-03-10 at 02:00 EST (07:00 UTC).
    {"Saturday before the change, EST",
     "America/New_York",
     {window("Homework", {6}, 540, 600)},
     utc(2024, 3, 9, 14, 0),
     "Homework"},
    {"last minute of EST",
     "America/New_York",
     {window("Late", {7}, 60, 120)},
     utc(2024, 3, 10, 6, 59),
     "Late"},
    {"first minute of EDT is 03:00",
     "America/New_York",
     {window("Late", {7}, 60, 120), window("Skipped", {7}, 120, 180),
      window("Early", {7}, 180, 240)},
     utc(2024, 3, 10, 7, 0),
     "Early"},
    {"overnight window ends at 07:00 EDT",
     "America/New_York",
     {overnight({6})},
     utc(2024, 3, 10, 10, 59),
     "Night"},
    {"overnight window over at 07:00 EDT",
     "America/New_York",
     {overnight({6})},
     utc(2024, 3, 10, 11, 0),
     {}},
    {"Monday after the change, EDT",
     "America/New_York",
     {window("Homework", {1}, 540, 600)},
     utc(2024, 3, 11, 13, 0),
     "Homework"},
    {"Monday after the change, not EST",
     "America/New_York",
     {window("Homework", {1}, 540, 600)},
     utc(2024, 3, 11, 14, 0),
     {}},

    // New York falls back on Sunday 2024-11-03 at 02:00 EDT (06:00 UTC): 01:xx happens twice.
    {"first 01:30, EDT",
     "America/New_York",
     {window("Late", {7}, 60, 120)},
     utc(2024, 11, 3, 5, 30),
     "Late"},
    {"second 01:30, EST",
     "America/New_York",
     {window("Late", {7}, 60, 120)},
     utc(2024, 11, 3, 6, 30),
     "Late"},
    {"02:00 EST", "America/New_York", {window("Late", {7}, 60, 120)}, utc(2024, 11, 3, 7, 0), {}},
    {"Monday after the change, EST",
     "America/New_York",
     {window("Homework", {1}, 540, 600)},
     utc(2024, 11, 4, 14, 0),
     "Homework"},
    {"Monday after the change, not EDT",
     "America/New_York",
     {window("Homework", {1}, 540, 600)},
     utc(2024, 11, 4, 13, 0),
     {}},

    // Kathmandu is UTC+05:45. Monday 2024-06-03 18:15 UTC is Tuesday 00:00 there.
    {"Kathmandu Monday 23:59",
     "Asia/Kathmandu",
     {window("Late", {1}, 1380, 30)},
     utc(2024, 6, 3, 18, 14),
     "Late"},
    {"Kathmandu Tuesday 00:29",
     "Asia/Kathmandu",
     {window("Late", {1}, 1380, 30)},
     utc(2024, 6, 3, 18, 44),
     "Late"},
    {"Kathmandu Tuesday 00:30",
     "Asia/Kathmandu",
     {window("Late", {1}, 1380, 30)},
     utc(2024, 6, 3, 18, 45),
     {}},
    {"Kathmandu Tuesday midnight",
     "Asia/Kathmandu",
     {window("Early", {2}, 0, 60)},
     utc(2024, 6, 3, 18, 15),
     "Early"},
    {"Kathmandu still Monday",
     "Asia/Kathmandu",
     {window("Early", {2}, 0, 60)},
     utc(2024, 6, 3, 18, 14),
     {}},

    // Unknown or malformed zone names read the windows in UTC. 09:30 UTC is 18:30 in Tokyo.
    {"unknown zone",
     "Mars/Olympus_Mons",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 30),
     "Homework"},
    {"empty zone", "", {window("Homework", {5}, 540, 600)}, utc(2024, 6, 7, 9, 30), "Homework"},
    {"zone with a space",
     "Asia/Tokyo ",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 30),
     "Homework"},
    {"absolute path",
     "/usr/share/zoneinfo/Asia/Tokyo",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 30),
     "Homework"},
    {"parent folder",
     "Asia/../Asia/Tokyo",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 30),
     "Homework"},
    {"known zone for contrast",
     "Asia/Tokyo",
     {window("Homework", {5}, 540, 600)},
     utc(2024, 6, 7, 9, 30),
     {}},
};

TEST(EnforcementEngineTest, ActiveWindow) {
  for (const WindowCase& c : kWindowCases) {
    // Rules, pause and grants are left out, because the lookup is about zone and schedules alone.
    const EnforcementPlan plan{.timezone = c.timezone, .schedules = c.windows};
    const std::optional<ScheduleWindow> active = EnforcementEngine::activeWindow(plan, c.now);
    // Comparing labels is enough, since windows sharing a row have different ones. Wrapping the
    // label gives an empty result and a found window the same type.
    EXPECT_EQ(active ? std::optional(active->label) : std::nullopt, c.expected) << c.name;
  }
}

// Goes through decide to show that the UTC fallback reaches the verdict as well as the window
// lookup. Noon UTC falls inside Lunch.
TEST(EnforcementEngineTest, UnknownZoneDecidesSchedulesInUtc) {
  const EnforcementPlan plan{.timezone = "Nowhere/Atlantis", .schedules = {kLunch}};
  EXPECT_EQ(EnforcementEngine::decide(plan, "com.a", 0, kNow), scheduled("Lunch"));
}

// Pins the exact wording shown to the user for each reason. Every allowed decision gives an empty
// string, so a caller can tell from the text that there is nothing to explain.
TEST(EnforcementEngineTest, ExplainSentences) {
  const struct {
    EnforcementDecision decision;
    const char* expected;
  } cases[] = {
      {deniedBy(R::blocked), "Minecraft is not allowed on this computer. Your family set that."},
      {deniedBy(R::pendingReview),
       "Minecraft is waiting for a parent to say yes. Ask a parent to allow it: it is waiting for "
       "them in the Brindlecove app's Family feed. You can open it once they have."},
      {deniedBy(R::paused), "Everything is paused right now, so Minecraft has closed."},
      {scheduled("Bedtime"), "It is Bedtime, so Minecraft has closed."},
      {scheduled("Quiet time"), "It is Quiet time, so Minecraft has closed."},
      {deniedBy(R::scheduled), "It is a quiet time, so Minecraft has closed."},
      {counted(false, 80, 75), "Today's time for Minecraft is used up \xE2\x80\x94 75 minutes."},
      {allowedBy(R::allowed), ""},
      {allowedBy(R::alwaysAllowed), ""},
      {allowedBy(R::temporaryException), ""},
      {counted(true, 10, 75), ""},
  };
  // A schedule denial without a label falls back to "a quiet time". The limit sentence names the
  // allowance and not the use, hence 75 for 80 minutes used of 75.
  for (const auto& c : cases) {
    EXPECT_EQ(EnforcementEngine::explain(c.decision, "Minecraft"), c.expected);
  }
}

// The result is clamped at both ends: 90 used of 75 gives 0 instead of -15, and -10 used of kMax
// gives kMax, where plain subtraction would overflow.
TEST(EnforcementEngineTest, MinutesRemainingNeverNegative) {
  const struct {
    int64_t used;
    int64_t allowed;
    int64_t remaining;
  } cases[] = {
      {60, 75, 15}, {75, 75, 0}, {90, 75, 0}, {0, 0, 0}, {-10, kMax, kMax},
  };
  for (const auto& c : cases) {
    // The verdict stays allowed even for used-up rows, as the expected result follows from the two
    // counts alone.
    EXPECT_EQ(counted(true, c.used, c.allowed).minutesRemaining(), c.remaining)
        << c.used << " of " << c.allowed;
  }
}

}  // namespace
}  // namespace brindlecove
