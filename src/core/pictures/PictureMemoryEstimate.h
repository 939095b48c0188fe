#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace brindlecove {

// The memory, in bytes, the picture loaders hold to read a picture, estimated from its
// header before a pixel is decoded. Counted: what no loader streams or shrinks while it reads
// (an interlaced PNG, a progressive or multi-scan JPEG's coefficients, a GIF's canvas and
// frame table, a HEIF/AVIF or WebP frame, a TIFF strip, a BMP) and the band of rows a
// sequential shrink keeps, each at the loader's bands and sample size. Every read is
// bounds-checked, sums saturate, and the walk is linear in the input, which may be hostile.
class PictureMemoryEstimate {
 public:
  enum class Refusal {
    kUnknownFormat,     // none of the formats the agent reads
    kUnreadableHeader,  // a format it reads, but its header is cut short or impossible
  };

  // Rows a sequential shrink keeps at once, at most.
  static constexpr uint64_t kStreamedRows = 2048;
  // What a GIF loader keeps for each frame it has found.
  static constexpr uint64_t kGifFrameRecordBytes = 160;

  static std::expected<uint64_t, Refusal> of(std::span<const uint8_t> bytes);
};

}  // namespace brindlecove
