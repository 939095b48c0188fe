#pragma once

#include <cstdint>

#include "platform/VideoFrames.h"

namespace brindlecove {

// Videos through libavformat and libavcodec, read only through the given descriptor: FFmpeg
// is handed the bytes, never a path, and every attempt of a demuxer to open another file or
// address is refused. Only the containers of the scanner's video extensions are read (the
// MP4/QuickTime family, Matroska/WebM, AVI), chosen from the file's first bytes; a playlist
// or any other format is refused before a demuxer sees it. A video whose frames are larger
// than `maxPixels` is refused before any frame is decoded. A decode that runs out of memory
// (an allocation FFmpeg or this reader could not make) is `failed`, never `missing`.
class FfmpegVideoFrames final : public VideoFrames {
 public:
  // The build's cap (CMake setting), the same as for pictures.
  static const int64_t defaultMaxPixels;

  explicit FfmpegVideoFrames(int64_t maxPixels = defaultMaxPixels);

  VideoRead<double> duration(int descriptor) const override;
  VideoRead<DecodedImage> frame(int descriptor, double seconds, int maxSide) const override;

 private:
  const int64_t maxPixels_;
};

}  // namespace brindlecove
