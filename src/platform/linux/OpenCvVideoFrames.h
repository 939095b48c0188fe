#pragma once

#include <optional>
#include <string>

#include "platform/VideoFrames.h"

namespace brindlecove {

// Videos through OpenCV's FFmpeg reader. Each call opens the file afresh.
class OpenCvVideoFrames final : public VideoFrames {
 public:
  OpenCvVideoFrames();

  std::optional<double> duration(const std::string& path) const override;
  std::optional<DecodedImage> frame(const std::string& path,
                                    double seconds,
                                    int maxSide) const override;
};

}  // namespace brindlecove
