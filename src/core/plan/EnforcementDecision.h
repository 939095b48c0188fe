#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/plan/EnforcementReason.h"

namespace brindlecove {

// The answer to whether one application may run at one moment.
struct EnforcementDecision {
  bool allowed = true;
  EnforcementReason reason = EnforcementReason::allowed;
  std::optional<std::string> label;  // the quiet time in force; only for `scheduled`
  int64_t minutesUsed = 0;           // both minute counts are 0 unless the daily limit was tested
  int64_t minutesAllowed = 0;        // the daily limit plus granted minutes

  // minutesAllowed - minutesUsed, never below 0.
  int64_t minutesRemaining() const;

  friend bool operator==(const EnforcementDecision&, const EnforcementDecision&) = default;
};

}  // namespace brindlecove
