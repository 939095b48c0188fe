#pragma once

#include <optional>

namespace brindlecove {

// Which decoded frame stands for a moment of a video: the last frame before the moment or
// the first at or after it, each taken only within the tolerance on its side.
class NearestFrame {
 public:
  enum class Side { none, before, after };

  // How far, either way, a frame may lie from the moment asked for.
  static constexpr double toleranceSeconds = 0.5;

  // `before` and `after` are the moments of the two frames, when the video has them. The
  // nearer one within the tolerance; the later one when both are as near.
  static Side choose(double seconds, std::optional<double> before, std::optional<double> after);
};

}  // namespace brindlecove
