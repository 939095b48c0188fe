#include "core/pictures/VideoMoments.h"

#include <cmath>

namespace brindlecove {

std::vector<double> VideoMoments::seconds(double duration, int64_t samples) {
  if (!(duration > 0)) {
    return {};
  }
  if (duration < shortestWorthSpreading || samples < 2) {
    return {duration * 0.5};
  }
  const double first = 0.05 * duration;
  const double span = 0.95 * duration - first;
  std::vector<double> moments;
  for (int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) * span / static_cast<double>(samples - 1) + first;
    if (moments.empty() || std::fabs(moments.back() - t) >= 0.0001) {
      moments.push_back(t);
    }
  }
  return moments;
}

}  // namespace brindlecove
