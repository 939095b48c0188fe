#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <date/date.h>

namespace date {
class time_zone;
}

namespace brindlecove {

// The IANA zone `zoneName`, or null (UTC) when the zone is unknown or unusable. A zone found
// stays valid for the life of the process, so it can be looked up once and kept.
const date::time_zone* findZone(std::string_view zoneName);

// Wall-clock time in `zone`; UTC when it is null.
date::local_seconds localTime(const date::time_zone* zone,
                              std::chrono::system_clock::time_point now);

// Wall-clock time in the IANA zone `zoneName`; UTC when the zone is unknown or unusable.
date::local_seconds localTime(std::string_view zoneName, std::chrono::system_clock::time_point now);

// The calendar day of `now` in that zone, "yyyy-MM-dd".
std::string dayKey(std::string_view zoneName, std::chrono::system_clock::time_point now);

}  // namespace brindlecove
