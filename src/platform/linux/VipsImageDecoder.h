#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/ImageDecoder.h"

namespace brindlecove {

// Pictures through libvips' thumbnail, which shrinks while it loads and turns the picture
// upright by its EXIF orientation. BMP goes through OpenCV, since libvips reads it only
// through ImageMagick, a loader too large to trust with files from outside. A picture whose
// header promises more than `maxPixels` pixels, or whose loader would hold more than
// `maxMemoryBytes` by the estimate from its header, is refused before any pixel is decoded.
class VipsImageDecoder final : public ImageDecoder {
 public:
  // The build's caps (CMake settings).
  static const int64_t defaultMaxPixels;
  static const uint64_t defaultMaxMemoryBytes;

  explicit VipsImageDecoder(int64_t maxPixels = defaultMaxPixels,
                            uint64_t maxMemoryBytes = defaultMaxMemoryBytes);

  std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes, int maxSide) const override;

 private:
  const int64_t maxPixels_;
  const uint64_t maxMemoryBytes_;
};

}  // namespace brindlecove
