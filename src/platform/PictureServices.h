#pragma once

#include "platform/ImageDecoder.h"
#include "platform/ModelRuntime.h"
#include "platform/VideoFrames.h"

namespace brindlecove {

// The three picture services a picture check works through, handed out together: the
// agent loads them from its picture module, tests and tools link them in.
class PictureServices {
 public:
  virtual ~PictureServices() = default;
  virtual const ImageDecoder& decoder() const = 0;
  virtual const VideoFrames& frames() const = 0;
  virtual const ModelRuntime& runtime() const = 0;
};

}  // namespace brindlecove
