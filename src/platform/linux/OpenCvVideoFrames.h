#pragma once

#include <optional>

#include "platform/VideoFrames.h"

namespace brindlecove {

// Videos through OpenCV's FFmpeg reader. Each call opens the video afresh through
// /proc/self/fd, which names the open file itself: whatever now lies at the file's path,
// a link or a named pipe swapped in, is never reached.
class OpenCvVideoFrames final : public VideoFrames {
 public:
  OpenCvVideoFrames();

  std::optional<double> duration(int descriptor) const override;
  std::optional<DecodedImage> frame(int descriptor, double seconds, int maxSide) const override;
};

}  // namespace brindlecove
