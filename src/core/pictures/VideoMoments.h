#pragma once

#include <cstdint>
#include <vector>

namespace brindlecove {

// The moments of a video at which frames are sampled.
class VideoMoments {
 public:
  // Shorter videos get their middle moment only.
  static constexpr double shortestWorthSpreading = 2.0;

  // Evenly from 5 % to 95 % of the length, in increasing order; none for a length not
  // above 0.
  static std::vector<double> seconds(double duration, int64_t samples);
};

}  // namespace brindlecove
