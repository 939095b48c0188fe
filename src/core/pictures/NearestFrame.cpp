#include "core/pictures/NearestFrame.h"

#include <limits>

namespace brindlecove {

NearestFrame::Side NearestFrame::choose(double seconds,
                                        std::optional<double> before,
                                        std::optional<double> after,
                                        std::optional<double> trackEnd) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  const double beforeGap = before ? seconds - *before : kNone;
  const double afterGap = after ? *after - seconds : kNone;
  if (afterGap <= toleranceSeconds && afterGap <= beforeGap) {
    return Side::after;
  }
  if (beforeGap <= toleranceSeconds) {
    return Side::before;
  }
  // No frame begins near the moment: the one on screen then (a slide, a still) stands for it.
  const std::optional<double> beforeEnds = after ? after : trackEnd;
  if (before && beforeEnds && seconds - *beforeEnds <= toleranceSeconds) {
    return Side::before;
  }
  return Side::none;
}

}  // namespace brindlecove
