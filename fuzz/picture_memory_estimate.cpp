// The memory estimate from a picture's header. Whatever the bytes, it gives an estimate or a
// refusal, the same one each time, and an estimate is never zero: a picture the loaders
// accept always weighs something against the cap. Only a JPEG's scans and a WebP's frames are
// too much work.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "core/pictures/PictureMemoryEstimate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using brindlecove::PictureMemoryEstimate;
  const auto estimate = PictureMemoryEstimate::of(std::span(data, size));
  if (estimate) {
    FUZZ_CHECK(*estimate > 0);
  } else if (estimate.error() == PictureMemoryEstimate::Refusal::kTooMuchWork) {
    FUZZ_CHECK(size >= 12 &&
               ((data[0] == 0xFF && data[1] == 0xD8) || std::memcmp(data + 8, "WEBP", 4) == 0));
  }
  // A copy of its own: nothing is read outside the bytes given, and nothing carries over.
  const std::vector<uint8_t> copy(data, data + size);
  FUZZ_CHECK(PictureMemoryEstimate::of(copy) == estimate);
  return 0;
}
