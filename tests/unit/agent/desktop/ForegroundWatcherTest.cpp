/*
 * Feeds a ForegroundWatcher a fake desktop and chosen instants, and checks the time it adds up for
 * each application. A tick() credits the gap since the previous tick to the application that was
 * in front then, provided the gap is short enough, and remembers the one in front now. The totals
 * belong to a single day in the zone given to setTimezone() and start again when that day changes.
 * They are kept finer than minutes, and the readers return whole minutes, rounded down.
 */
#include "agent/desktop/ForegroundWatcher.h"

#include <limits>

#include <date/date.h>
#include <gtest/gtest.h>

#include "support/FakeWorkspace.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using TimePoint = ForegroundWatcher::TimePoint;

const RunningApplication kGame{"com.example.Game", 401, "Game"};
const RunningApplication kEditor{"com.example.Editor", 402, "Editor"};

TimePoint at(int year, unsigned month, unsigned day, std::chrono::seconds sinceMidnightUtc) {
  return TimePoint(date::sys_days{date::year{year} / month / day}) + sinceMidnightUtc;
}

// Rounds to the clock's own unit; a cast would cut fractions such as 0.4 that a double holds only
// nearly.
TimePoint plus(TimePoint time, double seconds) {
  return time + std::chrono::round<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

const TimePoint kNoon = at(2024, 3, 10, 12h);

class ForegroundWatcherTest : public ::testing::Test {
 protected:
  testing::FakeWorkspace workspace_;
  // The watcher reads this through the lambda, so a test moves its clock by assigning here. Ticks
  // bring their own time and do not depend on it.
  TimePoint clock_ = kNoon;
  ForegroundWatcher watcher_{workspace_, [this] { return clock_; }};
};

TEST_F(ForegroundWatcherTest, TheFirstTickCreditsNothingAndNamesTheApplicationInFront) {
  workspace_.show(kGame);
  EXPECT_EQ(watcher_.tick(kNoon), (ForegroundApp{"com.example.Game", 401, "Game"}));
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 0);
  EXPECT_TRUE(watcher_.minutesByApp().empty());
}

TEST_F(ForegroundWatcherTest, CreditsTheRoundedGapOnlyFromOneTo299Seconds) {
  // The primed seconds are themselves a gap that counts. 59 + 0.4 stays at 59 s and gives 0
  // minutes, while 0.5 rounds up to 1 and makes 60 s. 299.4 rounds to 299 and with 1 s before it
  // gives 300 s, or 5 minutes; 299.5 rounds to 300 and is dropped whole. Gaps of zero or less, as
  // after a clock set back, add nothing.
  const struct {
    double primed;  // seconds counted before the gap under test
    double gap;
    int64_t minutes;
  } cases[] = {
      {59, 0.4, 0}, {59, 0.5, 1}, {1, 299.4, 5}, {1, 299.5, 0}, {55, 5, 1},
      {59, 600, 0}, {59, 0, 0},   {59, -0.6, 0}, {59, -5, 0},
  };
  // Present-day instants too, with the stray nanoseconds of a real clock: there, seconds
  // since 1970 as a double no longer hold a half second exactly.
  const TimePoint presentDay = at(2026, 12, 17, 8h) + 500ms;
  // Near 1.8 thousand million seconds a double moves in steps of about 238 ns, so the extra 128 ns
  // would shift a gap computed from two such values.
  const TimePoint starts[] = {kNoon, presentDay, presentDay + 128ns};
  for (const TimePoint start : starts) {
    for (const auto& c : cases) {
      testing::FakeWorkspace workspace;
      ForegroundWatcher watcher(workspace);
      workspace.show(kGame);
      watcher.tick(start);
      watcher.tick(plus(start, c.primed));
      watcher.tick(plus(start, c.primed + c.gap));
      EXPECT_EQ(watcher.minutesToday("com.example.Game"), c.minutes)
          << c.primed << " s, then a gap of " << c.gap << " s after "
          << start.time_since_epoch().count();
    }
  }
}

TEST_F(ForegroundWatcherTest, CreditsTheApplicationThatWasInFrontAtTheEarlierTick) {
  workspace_.show(kGame);
  watcher_.tick(kNoon);
  workspace_.show(kEditor);
  // The 90 s go to the game although the editor is in front when they end. The next 120 s, from 90
  // to 210, are the editor's.
  watcher_.tick(kNoon + 90s);
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 1);
  EXPECT_EQ(watcher_.minutesToday("com.example.Editor"), 0);
  watcher_.tick(kNoon + 210s);
  EXPECT_EQ(watcher_.minutesToday("com.example.Editor"), 2);
}

TEST_F(ForegroundWatcherTest, ResumesCountingAfterASleepWithoutCreditingIt) {
  workspace_.show(kGame);
  watcher_.tick(kNoon);
  // The gap of 600 s is too long to count, but this tick is still the start of the next gap.
  watcher_.tick(kNoon + 10min);
  watcher_.tick(kNoon + 10min + 60s);
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 1);
}

TEST_F(ForegroundWatcherTest, StartsANewDayAtMidnightInThePlansZone) {
  // 04:57:30 UTC on 10 March is 23:57:30 on the 9th in New York, 04:57:30 in London.
  const TimePoint before = at(2024, 3, 10, 4h + 57min + 30s);
  // Three gaps of 120 s make 6 minutes where the day does not change. In New York the second gap
  // runs from 23:59:30 to 00:01:30, so the first is cleared with the old day, the second is not
  // credited, and only the third remains: 2 minutes. The two names that are no zones give the same
  // result as UTC.
  const struct {
    const char* zone;
    const char* dayAfter;
    int64_t minutesAfter;
  } cases[] = {
      {"America/New_York", "2024-03-10", 2},
      {"Europe/London", "2024-03-10", 6},
      {"UTC", "2024-03-10", 6},
      {"No/Such_Zone", "2024-03-10", 6},
      {"../../etc/passwd", "2024-03-10", 6},
      {"Asia/Tokyo", "2024-03-10", 6},
  };
  for (const auto& c : cases) {
    testing::FakeWorkspace workspace;
    ForegroundWatcher watcher(workspace);
    watcher.setTimezone(c.zone);
    workspace.show(kGame);
    watcher.tick(before);
    watcher.tick(before + 120s);
    // The first tick after midnight in New York; nothing before it is credited there.
    watcher.tick(before + 240s);
    watcher.tick(before + 360s);
    EXPECT_EQ(watcher.currentDay(), c.dayAfter) << c.zone;
    EXPECT_EQ(watcher.minutesToday("com.example.Game"), c.minutesAfter) << c.zone;
  }
}

TEST_F(ForegroundWatcherTest, AZoneThatMovesTheDayStartsANewDay) {
  workspace_.show(kGame);
  watcher_.tick(kNoon);
  watcher_.tick(kNoon + 120s);
  watcher_.setTimezone("Pacific/Kiritimati");  // UTC+14: already the 11th
  // The first 120 s went with the old day, and this gap of 60 s began on the 10th, so it is not
  // credited to the 11th.
  watcher_.tick(kNoon + 180s);
  EXPECT_EQ(watcher_.currentDay(), "2024-03-11");
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 0);
}

TEST_F(ForegroundWatcherTest, AnApplicationWithoutIdentifierIsNoApplication) {
  workspace_.show({"", 403, "Nameless"});
  EXPECT_EQ(watcher_.tick(kNoon), std::nullopt);
  workspace_.show(kGame);
  // Nobody had been in front at the earlier tick, so these 120 s belong to no application.
  watcher_.tick(kNoon + 120s);
  EXPECT_TRUE(watcher_.minutesByApp().empty());

  workspace_.front.reset();
  // The game was in front at the earlier tick, so it still gets the 60 s that end with an empty
  // front.
  EXPECT_EQ(watcher_.tick(kNoon + 180s), std::nullopt);
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 1);
}

TEST_F(ForegroundWatcherTest, NamesAnApplicationWithoutALocalisedNameByItsIdentifier) {
  workspace_.show({"bc-game", 404, ""});
  // current() looks at the desktop by itself, without a tick before it.
  EXPECT_EQ(watcher_.current(), (ForegroundApp{"bc-game", 404, "bc-game"}));
}

TEST_F(ForegroundWatcherTest, CountsWholeMinutesUnderTheExactIdentifier) {
  workspace_.show(kGame);
  watcher_.tick(kNoon);
  workspace_.show(kEditor);
  // The game has 119 s, which is 1 whole minute. The editor then gets 1 s and 58 s, together 59 s,
  // which is 0 minutes and keeps it out of minutesByApp().
  watcher_.tick(kNoon + 119s);
  watcher_.tick(kNoon + 120s);
  watcher_.tick(kNoon + 178s);
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 1);
  EXPECT_EQ(watcher_.minutesToday("com.example.GAME"), 0);
  EXPECT_EQ(watcher_.minutesToday("com.example.Editor"), 0);
  const std::map<std::string, int64_t> expected = {{"com.example.Game", 1}};
  EXPECT_EQ(watcher_.minutesByApp(), expected);
}

TEST_F(ForegroundWatcherTest, SeedReplacesTheCountsAndTheDay) {
  workspace_.show(kGame);
  watcher_.tick(kNoon);
  watcher_.tick(kNoon + 200s);
  // Only counts above zero are taken over. The 200 s counted for the game disappear, and the given
  // instant sets the day to the 9th.
  watcher_.seed({{"com.example.Editor", 3}, {"com.example.Zero", 0}, {"com.example.Minus", -2}},
                kNoon - 24h);
  const std::map<std::string, int64_t> expected = {{"com.example.Editor", 3}};
  EXPECT_EQ(watcher_.minutesByApp(), expected);
  EXPECT_EQ(watcher_.currentDay(), "2024-03-09");
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), 0);
}

TEST_F(ForegroundWatcherTest, AnAbsurdSeedSaturatesInsteadOfWrapping) {
  const int64_t most = std::numeric_limits<int64_t>::max();
  // This many minutes cannot be held as seconds in 64 bits, so the total stops at the largest
  // value, which reads back as that value divided by 60. The two gaps of 5 s that follow must not
  // push it over.
  watcher_.seed({{"com.example.Game", most}}, kNoon);
  workspace_.show(kGame);
  watcher_.tick(kNoon);
  watcher_.tick(kNoon + 5s);
  watcher_.tick(kNoon + 10s);
  EXPECT_EQ(watcher_.minutesToday("com.example.Game"), most / 60);
}

TEST_F(ForegroundWatcherTest, TodayComesFromTheClockUntilADayIsCounted) {
  watcher_.setTimezone("Asia/Tokyo");
  clock_ = at(2024, 3, 10, 15h + 30min);  // 00:30 on the 11th in Tokyo
  EXPECT_EQ(watcher_.currentDay(), "2024-03-11");
  // Noon UTC is 21:00 on the 10th in Tokyo. This tick settles the day, and the clock, moved two
  // days ahead, no longer changes the answer.
  watcher_.tick(kNoon);
  clock_ = kNoon + 48h;
  EXPECT_EQ(watcher_.currentDay(), "2024-03-10");
}

}  // namespace
}  // namespace brindlecove
