#include "core/base/LocalTime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <date/tz.h>

namespace brindlecove {
namespace {

// Zone names come from the server; only the shape of an IANA name is handed to the
// time-zone database, so no name can steer it towards another file.
bool looksLikeZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '-' || c == '/';
  });
}

}  // namespace

const date::time_zone* findZone(std::string_view zoneName) {
  if (!looksLikeZoneName(zoneName)) {
    return nullptr;
  }
  try {
    return date::locate_zone(zoneName);
  } catch (const std::exception&) {
    // Unknown name or unreadable zone data: UTC.
    return nullptr;
  }
}

date::local_seconds localTime(const date::time_zone* zone,
                              std::chrono::system_clock::time_point now) {
  const date::sys_seconds instant = date::floor<std::chrono::seconds>(now);
  if (zone != nullptr) {
    try {
      return zone->to_local(instant);
    } catch (const std::exception&) {
      // Unreadable zone data: UTC.
    }
  }
  return date::local_seconds{instant.time_since_epoch()};
}

date::local_seconds localTime(std::string_view zoneName,
                              std::chrono::system_clock::time_point now) {
  return localTime(findZone(zoneName), now);
}

std::string dayKey(std::string_view zoneName, std::chrono::system_clock::time_point now) {
  const date::year_month_day day{date::floor<date::days>(localTime(zoneName, now))};
  char key[32];
  std::snprintf(key, sizeof key, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return key;
}

}  // namespace brindlecove
