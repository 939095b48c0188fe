#include "core/plan/EnforcementDecision.h"

#include <limits>

namespace brindlecove {

int64_t EnforcementDecision::minutesRemaining() const {
  if (minutesAllowed <= minutesUsed) {
    return 0;
  }
  int64_t remaining = 0;
  // Only a negative count of used minutes can push the difference past the top.
  if (__builtin_sub_overflow(minutesAllowed, minutesUsed, &remaining)) {
    return std::numeric_limits<int64_t>::max();
  }
  return remaining;
}

}  // namespace brindlecove
