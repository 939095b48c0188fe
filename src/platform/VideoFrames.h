#pragma once

#include <optional>
#include <string>

#include "platform/DecodedImage.h"

namespace brindlecove {

// The platform's video reader.
class VideoFrames {
 public:
  virtual ~VideoFrames() = default;
  // The video's length in seconds when it is finite and above 0.
  virtual std::optional<double> duration(const std::string& path) const = 0;
  // The frame within half a second of `seconds`, rotated as the video asks and fitted
  // within `maxSide` x `maxSide`; none when no frame can be taken there.
  virtual std::optional<DecodedImage> frame(const std::string& path,
                                            double seconds,
                                            int maxSide) const = 0;
};

}  // namespace brindlecove
