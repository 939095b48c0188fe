#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace brindlecove {

// The memory, in bytes, the picture loaders hold to read a picture, estimated from its
// header before a pixel is decoded. Counted: what no loader streams or shrinks while it reads
// (an interlaced PNG, a progressive or multi-scan JPEG's coefficients, a GIF's canvas and
// frame table, the picture a HEIF/AVIF primary item makes, a WebP frame, a TIFF strip, a BMP)
// and the band of rows a sequential shrink keeps, each at the loader's bands and sample size.
// Every read is bounds-checked, sums saturate, and the walk is linear in the input, which may
// be hostile (a HEIF's item tables are sorted once to be looked up). A header that already
// shows more decoding work than any picture needs (scans, frames) is refused outright.
class PictureMemoryEstimate {
 public:
  enum class Refusal {
    kUnknownFormat,     // none of the formats the agent reads
    kUnreadableHeader,  // a format it reads, but its header is cut short or impossible
    kTooMuchWork,       // a header that makes the loader work far longer than any picture needs
  };

  // Rows a sequential shrink keeps at once, at most.
  static constexpr uint64_t kStreamedRows = 2048;
  // What a GIF loader keeps for each frame it has found.
  static constexpr uint64_t kGifFrameRecordBytes = 160;
  // Scans a JPEG may have. An encoder's progressive script makes about ten (libjpeg's: ten
  // for colour, six for grey) and hand-made scripts seldom more than a few dozen; each scan is
  // decoded over every block of the picture, so at the pixel cap a hundred take about a second,
  // while a picture repeating one scan thirty thousand times takes minutes.
  static constexpr uint64_t kMostJpegScans = 100;
  // Frames an animated WebP may have: a five-minute animation at 30 frames a second is 9000.
  // The loader finds each frame by walking the frames before it, so its header read takes
  // time in the square of the count: half a second at this many, minutes at 300000.
  static constexpr uint64_t kMostWebpFrames = 10000;

  static std::expected<uint64_t, Refusal> of(std::span<const uint8_t> bytes);
};

}  // namespace brindlecove
