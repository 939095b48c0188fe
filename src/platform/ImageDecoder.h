#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/DecodedImage.h"

namespace brindlecove {

// The platform's picture reader: small, upright thumbnails of pictures, never the whole
// picture in memory when a smaller one will do.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // The first picture in the file, its orientation applied and its longer side at most
  // `maxSide` pixels; none when it cannot be read, is not a picture, or is too large to
  // decode safely.
  virtual std::optional<DecodedImage> thumbnail(const std::string& path, int maxSide) const = 0;
  // The same for a picture held in memory.
  virtual std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes,
                                                int maxSide) const = 0;
};

}  // namespace brindlecove
