#include "core/base/Clock.h"

#include <time.h>

namespace brindlecove {

BootClock::time_point BootClock::now() {
#ifdef CLOCK_BOOTTIME
  constexpr clockid_t kClock = CLOCK_BOOTTIME;
#else
  // macOS's monotonic clock is its continuous clock: it counts sleep.
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec now{};
  clock_gettime(kClock, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace brindlecove
