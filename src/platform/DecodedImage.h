#pragma once

#include <cstdint>
#include <vector>

namespace brindlecove {

// An upright picture as 8-bit RGB, row by row, without padding.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes

  friend bool operator==(const DecodedImage&, const DecodedImage&) = default;
};

}  // namespace brindlecove
