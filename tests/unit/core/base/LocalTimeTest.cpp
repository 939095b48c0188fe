/*
 * Checks that dayKey gives the calendar day of one fixed instant in a named zone, and the UTC day
 * for names it does not accept.
 */
#include "core/base/LocalTime.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

using namespace std::chrono_literals;

TEST(LocalTimeTest, DayKeyIsTheCalendarDayInTheZoneOrInUtc) {
  // 23:30 UTC on 31 December 2023.
  const auto instant =
      std::chrono::system_clock::time_point(date::sys_days{date::year{2023} / 12 / 31}) + 23h +
      30min;
  // Berlin is an hour ahead, so 23:30 becomes 00:30 on 1 January. A path to the same zone must
  // give 31 December, the UTC day.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "2023-12-31"},
      {"Europe/Berlin", "2024-01-01"},
      {"America/Los_Angeles", "2023-12-31"},
      {"Asia/Kolkata", "2024-01-01"},
      {"Not/A_Zone", "2023-12-31"},
      {"", "2023-12-31"},
      {"/usr/share/zoneinfo/Europe/Berlin", "2023-12-31"},
      {"Europe/../Europe/Berlin", "2023-12-31"},
  };
  for (const auto& [zone, day] : cases) {
    EXPECT_EQ(dayKey(zone, instant), day) << zone;
  }
}

}  // namespace
}  // namespace brindlecove
