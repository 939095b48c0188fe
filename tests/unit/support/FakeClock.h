/*
 * Holds a wall, a monotonic and a boot reading behind one mutex, so that time-dependent code can
 * be tested without waiting. advance() moves all three, sleep() leaves the monotonic one behind,
 * and setWall() changes the wall clock alone, as when someone sets the date.
 */
#pragma once

#include <chrono>
#include <mutex>

#include "core/base/Clock.h"

namespace brindlecove::testing {

// A clock that moves only when told; advance() moves every reading together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::sys_days{std::chrono::year{2026} / 12 / 17})
      : wall_(start) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(gate_);
    return wall_;
  }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    std::lock_guard lock(gate_);
    return monotonic_;
  }
  BootClock::time_point bootNow() const override {
    std::lock_guard lock(gate_);
    return boot_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(gate_);
    wall_ += by;
    monotonic_ += by;
    boot_ += by;
  }
  // A suspend: the monotonic clock stands still while the others run on.
  void sleep(std::chrono::milliseconds asleep) {
    std::lock_guard lock(gate_);
    wall_ += asleep;
    boot_ += asleep;
  }
  void setWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(gate_);
    wall_ = wall;
  }

 private:
  mutable std::mutex gate_;
  std::chrono::system_clock::time_point wall_;
  // The two start 1000 h apart, so code that mixes them up is far off. After advance(1 h) and
  // sleep(2 h) they read 1001 h and 2003 h.
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
  BootClock::time_point boot_{std::chrono::hours(2000)};
};

}  // namespace brindlecove::testing
