#pragma once

#include <chrono>

namespace brindlecove {

// Time since boot, the time asleep included. No change of the time of day moves it, and unlike
// the monotonic clock it does not stop while the computer sleeps, so a due time kept on it
// falls due at the first look after a wake.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now();
};

// The time of day, a monotonic clock and the boot clock, injected so that tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Stops while the computer sleeps.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  // Counts the time asleep.
  virtual BootClock::time_point bootNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
  BootClock::time_point bootNow() const override { return BootClock::now(); }
};

}  // namespace brindlecove
