#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/DecodedImage.h"

namespace brindlecove {

// The platform's picture reader: small, upright thumbnails of pictures, never the whole
// picture in memory when a smaller one will do.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // The first picture of the encoded bytes, its orientation applied and its longer side at
  // most `maxSide` pixels; none when it cannot be read, is not a picture, or is too large
  // to decode safely. Pictures are decoded from memory only: a file the decoder mapped could
  // be truncated under it by whoever owns it.
  virtual std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes,
                                                int maxSide) const = 0;
};

}  // namespace brindlecove
