#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ImageDecoder.h"
#include "platform/VideoFrames.h"
#include "support/MemoryFile.h"

namespace brindlecove::testing {

inline DecodedImage solidPicture(uint8_t r, uint8_t g, uint8_t b, int width = 24, int height = 16) {
  DecodedImage image{width, height, {}};
  image.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int i = 0; i < width * height; ++i) {
    image.rgb.insert(image.rgb.end(), {r, g, b});
  }
  return image;
}

// Pictures named by their colour: bytes holding "red" give a red picture, "blue" a blue
// one, anything else nothing. Remembers the sizes asked for.
inline std::optional<DecodedImage> pictureNamedIn(std::string_view text) {
  if (text.find("red") != std::string_view::npos) {
    return solidPicture(220, 20, 20);
  }
  if (text.find("blue") != std::string_view::npos) {
    return solidPicture(20, 20, 220);
  }
  return std::nullopt;
}

class SolidColourDecoder final : public ImageDecoder {
 public:
  std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes,
                                        int maxSide) const override {
    remember(maxSide);
    return pictureNamedIn(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::vector<int> sizes() const {
    std::lock_guard guard(lock_);
    return sizes_;
  }

 private:
  void remember(int maxSide) const {
    std::lock_guard guard(lock_);
    sizes_.push_back(maxSide);
  }
  mutable std::mutex lock_;
  mutable std::vector<int> sizes_;
};

// A video, an open file holding "video", that is blue for its first 5 seconds and red
// after, 10 seconds long.
class SolidColourVideo final : public VideoFrames {
 public:
  VideoRead<double> duration(int) const override { return 10.0; }
  VideoRead<DecodedImage> frame(int descriptor, double seconds, int maxSide) const override {
    if (contentOf(descriptor).find("video") == std::string::npos || seconds < 0 || seconds > 10 ||
        maxSide <= 0) {
      return std::unexpected(VideoMiss::missing);
    }
    return seconds < 5 ? solidPicture(20, 20, 220) : solidPicture(220, 20, 20);
  }
};

}  // namespace brindlecove::testing
