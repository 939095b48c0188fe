#pragma once

#include "core/pictures/VideoRead.h"
#include "platform/DecodedImage.h"

namespace brindlecove {

// The platform's video reader. A video is given as a descriptor open on a regular file; it
// is read through that descriptor only, never through a path. Each answer, when there is
// none, says whether the video has none or its decode failed.
class VideoFrames {
 public:
  virtual ~VideoFrames() = default;
  // The video's length in seconds when it is finite and above 0.
  virtual VideoRead<double> duration(int descriptor) const = 0;
  // The frame nearest `seconds` within half a second either way, or else the one on screen
  // then, shown as the video's display matrix asks (turned, mirrored) and fitted within
  // `maxSide` x `maxSide`; `missing` when no frame can be taken there.
  virtual VideoRead<DecodedImage> frame(int descriptor, double seconds, int maxSide) const = 0;
};

}  // namespace brindlecove
