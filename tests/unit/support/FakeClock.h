#pragma once

#include <chrono>
#include <mutex>

#include "core/base/Clock.h"

namespace brindlecove::testing {

// A clock that moves only when told; both readings move together.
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
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(gate_);
    wall_ += by;
    monotonic_ += by;
  }
  void setWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(gate_);
    wall_ = wall;
  }

 private:
  mutable std::mutex gate_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
};

}  // namespace brindlecove::testing
