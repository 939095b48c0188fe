#pragma once

#include <optional>

namespace brindlecove {

// Which decoded frame stands for a moment of a video: the nearer of the last frame before the
// moment and the first at or after it, each taken within the tolerance on its side; failing
// that, the frame before when it is still on screen at the moment, or stopped being shown
// within the tolerance before it.
class NearestFrame {
 public:
  enum class Side { none, before, after };

  // How far, either way, a frame may lie from the moment asked for.
  static constexpr double toleranceSeconds = 0.5;

  // `before` and `after` are the moments the two frames begin, when the video has them. The
  // frame before is shown until the frame after begins or, when there is none, until
  // `trackEnd`, the end of the video track when it is known.
  static Side choose(double seconds,
                     std::optional<double> before,
                     std::optional<double> after,
                     std::optional<double> trackEnd);
};

}  // namespace brindlecove
