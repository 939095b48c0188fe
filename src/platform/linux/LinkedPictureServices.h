#pragma once

#include "platform/PictureServices.h"
#include "platform/linux/FfmpegVideoFrames.h"
#include "platform/linux/OpenCvModelRuntime.h"
#include "platform/linux/VipsImageDecoder.h"

namespace brindlecove {

// The picture services linked into the program itself, for the tests and tools that link
// the picture libraries anyway. A program that uses these must not also load the picture
// module: it would hold two copies of the same code.
class LinkedPictureServices final : public PictureServices {
 public:
  const ImageDecoder& decoder() const override { return decoder_; }
  const VideoFrames& frames() const override { return frames_; }
  const ModelRuntime& runtime() const override { return runtime_; }

 private:
  VipsImageDecoder decoder_;
  FfmpegVideoFrames frames_;
  OpenCvModelRuntime runtime_;
};

}  // namespace brindlecove
