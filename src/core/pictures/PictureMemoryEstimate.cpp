#include "core/pictures/PictureMemoryEstimate.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

namespace brindlecove {
namespace {

using Bytes = std::span<const uint8_t>;
using Refusal = PictureMemoryEstimate::Refusal;

constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

uint64_t times(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMost : product;
}

uint64_t plus(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMost : sum;
}

bool fits(Bytes bytes, uint64_t at, uint64_t count) {
  return at <= bytes.size() && count <= bytes.size() - at;
}

// `count` bytes at `at`, most significant first; none past the end.
std::optional<uint64_t> big(Bytes bytes, uint64_t at, uint64_t count) {
  if (!fits(bytes, at, count)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (uint64_t i = 0; i < count; ++i) {
    value = (value << 8) | bytes[at + i];
  }
  return value;
}

// `count` bytes at `at`, least significant first; none past the end.
std::optional<uint64_t> little(Bytes bytes, uint64_t at, uint64_t count) {
  if (!fits(bytes, at, count)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (uint64_t i = count; i > 0; --i) {
    value = (value << 8) | bytes[at + i - 1];
  }
  return value;
}

bool startsWith(Bytes bytes, std::string_view prefix, uint64_t at = 0) {
  return fits(bytes, at, prefix.size()) &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// A picture as its loader holds it.
struct Layout {
  uint64_t width = 0;
  uint64_t height = 0;
  // One pixel as the loader hands it on: bands times bytes per sample.
  uint64_t pixelBytes = 0;
  // Held whole, besides the rows being streamed.
  uint64_t held = 0;
};

uint64_t estimateOf(const Layout& layout) {
  const uint64_t rows = std::min(layout.height, PictureMemoryEstimate::kStreamedRows);
  return plus(layout.held, times(times(layout.width, layout.pixelBytes), rows));
}

uint64_t frameBytes(uint64_t width, uint64_t height, uint64_t pixelBytes) {
  return times(times(width, height), pixelBytes);
}

// PNG: the IHDR chunk comes first. Interlaced pictures are read whole; the others a row at a
// time. Samples below 8 bits open as bytes; a palette opens as RGB with alpha.
std::optional<Layout> pngLayout(Bytes bytes) {
  if (big(bytes, 8, 4) != 13 || !startsWith(bytes, "IHDR", 12)) {
    return std::nullopt;
  }
  const auto width = big(bytes, 16, 4);
  const auto height = big(bytes, 20, 4);
  const auto depth = big(bytes, 24, 1);
  const auto colour = big(bytes, 25, 1);
  const auto interlace = big(bytes, 28, 1);
  if (!width || !height || !depth || !colour || !interlace || *width == 0 || *height == 0 ||
      *width > 0x7FFF'FFFF || *height > 0x7FFF'FFFF || *interlace > 1) {
    return std::nullopt;
  }
  constexpr std::array<uint64_t, 7> kBands = {1, 0, 3, 4, 2, 0, 4};  // by colour type
  const uint64_t bands = *colour < kBands.size() ? kBands[*colour] : 0;
  if (bands == 0 || (*depth != 1 && *depth != 2 && *depth != 4 && *depth != 8 && *depth != 16)) {
    return std::nullopt;
  }
  Layout layout{*width, *height, bands * (*depth == 16 ? 2 : 1), 0};
  if (*interlace == 1) {
    layout.held = frameBytes(layout.width, layout.height, layout.pixelBytes);
  }
  return layout;
}

bool isStartOfFrame(uint64_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressive(uint64_t marker) {
  return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// The whole-picture coefficient buffers a JPEG decoder keeps when the picture comes in more
// than one scan: per component, its blocks rounded up to whole sampling units, 64 two-byte
// coefficients each.
std::optional<uint64_t> jpegCoefficientBytes(Bytes frame,
                                             uint64_t width,
                                             uint64_t height,
                                             uint64_t components) {
  uint64_t mostH = 1;
  uint64_t mostV = 1;
  for (uint64_t c = 0; c < components; ++c) {
    const uint64_t sampling = frame[6 + 3 * c + 1];
    const uint64_t h = sampling >> 4;
    const uint64_t v = sampling & 0x0F;
    if (h < 1 || h > 4 || v < 1 || v > 4) {
      return std::nullopt;
    }
    mostH = std::max(mostH, h);
    mostV = std::max(mostV, v);
  }
  uint64_t total = 0;
  for (uint64_t c = 0; c < components; ++c) {
    const uint64_t sampling = frame[6 + 3 * c + 1];
    const uint64_t h = sampling >> 4;
    const uint64_t v = sampling & 0x0F;
    const uint64_t wide = (width * h + mostH * 8 - 1) / (mostH * 8);
    const uint64_t high = (height * v + mostV * 8 - 1) / (mostV * 8);
    const uint64_t blocks = times((wide + h - 1) / h * h, (high + v - 1) / v * v);
    total = plus(total, times(blocks, 64 * 2));
  }
  return total;
}

// JPEG: markers up to the first scan. The frame header gives the size and components; a
// progressive frame, or a first scan without every component, keeps every coefficient.
std::optional<Layout> jpegLayout(Bytes bytes) {
  uint64_t at = 2;
  std::optional<uint64_t> frameMarker;
  Bytes frame;
  while (at < bytes.size()) {
    if (bytes[at] != 0xFF) {
      ++at;  // stray bytes between segments are skipped, as decoders do
      continue;
    }
    while (at < bytes.size() && bytes[at] == 0xFF) {
      ++at;
    }
    const auto marker = big(bytes, at, 1);
    if (!marker || *marker == 0xD8 || *marker == 0xD9) {
      return std::nullopt;  // no scan
    }
    ++at;
    if (*marker == 0x00 || *marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) {
      continue;  // markers without a length
    }
    const auto length = big(bytes, at, 2);
    if (!length || *length < 2 || !fits(bytes, at, *length)) {
      return std::nullopt;
    }
    const Bytes segment = bytes.subspan(at + 2, *length - 2);
    at += *length;
    if (isStartOfFrame(*marker)) {
      if (frameMarker) {
        return std::nullopt;
      }
      frameMarker = *marker;
      frame = segment;
      continue;
    }
    if (*marker != 0xDA) {
      continue;
    }
    // The first scan.
    const auto precision = big(frame, 0, 1);
    const auto height = big(frame, 1, 2);
    const auto width = big(frame, 3, 2);
    const auto components = big(frame, 5, 1);
    const auto inScan = big(segment, 0, 1);
    if (!frameMarker || !precision || !height || !width || !components || !inScan || *height == 0 ||
        *width == 0 || *components == 0 || *components > 10 || !fits(frame, 6, 3 * *components)) {
      return std::nullopt;
    }
    Layout layout{*width, *height, *components * (*precision > 8 ? 2 : 1), 0};
    if (isProgressive(*frameMarker) || *inScan < *components) {
      const auto coefficients = jpegCoefficientBytes(frame, *width, *height, *components);
      if (!coefficients) {
        return std::nullopt;
      }
      layout.held = *coefficients;
    }
    return layout;
  }
  return std::nullopt;
}

// Past a GIF's sub-blocks, which end with an empty one.
uint64_t afterSubBlocks(Bytes bytes, uint64_t at) {
  while (at < bytes.size()) {
    const uint64_t length = bytes[at];
    at = plus(at, 1 + length);
    if (length == 0) {
      break;
    }
  }
  return at;
}

uint64_t colourTableBytes(uint64_t packed) {
  return (packed & 0x80) != 0 ? 3ULL << ((packed & 0x07) + 1) : 0;
}

// GIF: the blocks walked to the trailer or the end of the data. The loader keeps an RGBA
// canvas wide enough for the screen and every frame, a record of each frame it found, and,
// when a frame is to be undone by restoring what was under it, a copy of the canvas.
std::optional<Layout> gifLayout(Bytes bytes) {
  const auto screenWidth = little(bytes, 6, 2);
  const auto screenHeight = little(bytes, 8, 2);
  const auto packed = little(bytes, 10, 1);
  if (!screenWidth || !screenHeight || !packed) {
    return std::nullopt;
  }
  uint64_t width = *screenWidth;
  uint64_t height = *screenHeight;
  uint64_t frames = 0;
  uint64_t canvases = 1;
  uint64_t at = 13 + colourTableBytes(*packed);
  while (at < bytes.size()) {
    const uint8_t block = bytes[at];
    if (block == 0x21) {  // an extension: its label, then sub-blocks
      constexpr uint64_t kRestorePrevious = 3;
      const auto control = big(bytes, at + 1, 3);  // a frame's control: label, size, flags
      if (control && (*control >> 8) == 0xF904 && ((*control >> 2) & 0x07) == kRestorePrevious) {
        canvases = 2;
      }
      at = afterSubBlocks(bytes, at + 2);
    } else if (block == 0x2C) {  // a frame
      const auto left = little(bytes, at + 1, 2);
      const auto top = little(bytes, at + 3, 2);
      const auto frameWidth = little(bytes, at + 5, 2);
      const auto frameHeight = little(bytes, at + 7, 2);
      const auto framePacked = little(bytes, at + 9, 1);
      if (!left || !top || !frameWidth || !frameHeight || !framePacked) {
        break;  // cut short: the frames before it are what the loader finds
      }
      ++frames;
      width = std::max(width, *left + *frameWidth);
      height = std::max(height, *top + *frameHeight);
      // Past the descriptor, its colour table and the LZW code size.
      at = afterSubBlocks(bytes, at + 10 + colourTableBytes(*framePacked) + 1);
    } else {
      break;  // the trailer, or what a loader takes for the end
    }
  }
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  constexpr uint64_t kRgba = 4;
  return Layout{width, height, kRgba,
                plus(times(frameBytes(width, height, kRgba), canvases),
                     times(frames, PictureMemoryEstimate::kGifFrameRecordBytes))};
}

// WebP: the first chunk after the RIFF header. A frame is decoded whole into RGBA; an
// animation also keeps its canvas.
std::optional<Layout> webpLayout(Bytes bytes) {
  constexpr uint64_t kChunk = 12;
  constexpr uint64_t kPayload = kChunk + 8;
  constexpr uint64_t kRgba = 4;
  uint64_t width = 0;
  uint64_t height = 0;
  bool animated = false;
  if (startsWith(bytes, "VP8 ", kChunk)) {
    if (!startsWith(bytes, "\x9D\x01\x2A", kPayload + 3)) {
      return std::nullopt;
    }
    width = little(bytes, kPayload + 6, 2).value_or(0) & 0x3FFF;
    height = little(bytes, kPayload + 8, 2).value_or(0) & 0x3FFF;
  } else if (startsWith(bytes, "VP8L", kChunk)) {
    const auto bits = little(bytes, kPayload + 1, 4);
    if (big(bytes, kPayload, 1) != 0x2F || !bits) {
      return std::nullopt;
    }
    width = (*bits & 0x3FFF) + 1;
    height = ((*bits >> 14) & 0x3FFF) + 1;
  } else if (startsWith(bytes, "VP8X", kChunk)) {
    const auto flags = little(bytes, kPayload, 1);
    const auto widthLess = little(bytes, kPayload + 4, 3);
    const auto heightLess = little(bytes, kPayload + 7, 3);
    if (!flags || !widthLess || !heightLess) {
      return std::nullopt;
    }
    animated = (*flags & 0x02) != 0;
    width = *widthLess + 1;
    height = *heightLess + 1;
  } else {
    return std::nullopt;
  }
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  return Layout{width, height, kRgba, times(frameBytes(width, height, kRgba), animated ? 2 : 1)};
}

// An ISO base media box: where its contents start and end.
struct Box {
  uint64_t type = 0;
  uint64_t body = 0;
  uint64_t end = 0;
};

// The box at `at`, which must end by `end`; none when its header is cut short or impossible.
std::optional<Box> boxAt(Bytes bytes, uint64_t at, uint64_t end) {
  const auto size = big(bytes, at, 4);
  const auto type = big(bytes, at + 4, 4);
  if (!size || !type) {
    return std::nullopt;
  }
  uint64_t header = 8;
  uint64_t length = *size;
  if (*size == 1) {
    const auto large = big(bytes, at + 8, 8);
    if (!large) {
      return std::nullopt;
    }
    header = 16;
    length = *large;
  } else if (*size == 0) {
    length = end - at;  // to the end of what holds it
  }
  if (length < header || length > end - at) {
    return std::nullopt;
  }
  return Box{*type, at + header, at + length};
}

constexpr uint64_t fourCc(const char (&name)[5]) {
  return (uint64_t{static_cast<uint8_t>(name[0])} << 24) |
         (uint64_t{static_cast<uint8_t>(name[1])} << 16) |
         (uint64_t{static_cast<uint8_t>(name[2])} << 8) | static_cast<uint8_t>(name[3]);
}

// The first box of `type` among the boxes from `at` to `end`.
std::optional<Box> findBox(Bytes bytes, uint64_t at, uint64_t end, uint64_t type) {
  while (at < end) {
    const auto box = boxAt(bytes, at, end);
    if (!box) {
      return std::nullopt;
    }
    if (box->type == type) {
      return box;
    }
    at = box->end;
  }
  return std::nullopt;
}

// HEIF and AVIF: the item properties of the top-level meta box. The decoder makes the whole
// picture, of the largest size an ispe property gives, as colour planes and then as
// interleaved samples; an auxiliary (alpha) picture adds a band, samples over 8 bits take two
// bytes.
std::optional<Layout> heifLayout(Bytes bytes) {
  const uint64_t size = bytes.size();
  const auto meta = findBox(bytes, 0, size, fourCc("meta"));
  if (!meta || meta->end - meta->body < 4) {
    return std::nullopt;
  }
  const auto properties = findBox(bytes, meta->body + 4, meta->end, fourCc("iprp"));
  const auto container =
      properties ? findBox(bytes, properties->body, properties->end, fourCc("ipco")) : std::nullopt;
  if (!container) {
    return std::nullopt;
  }
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t bands = 3;
  uint64_t sampleBytes = 1;
  for (uint64_t at = container->body; at < container->end;) {
    const auto box = boxAt(bytes, at, container->end);
    if (!box) {
      return std::nullopt;
    }
    at = box->end;
    const Bytes body = bytes.subspan(box->body, box->end - box->body);
    if (box->type == fourCc("ispe")) {
      const auto w = big(body, 4, 4);
      const auto h = big(body, 8, 4);
      if (!w || !h) {
        return std::nullopt;
      }
      if (times(*w, *h) > times(width, height)) {
        width = *w;
        height = *h;
      }
    } else if (box->type == fourCc("pixi")) {
      const uint64_t channels = big(body, 4, 1).value_or(0);
      for (uint64_t c = 0; c < channels; ++c) {
        if (big(body, 5 + c, 1).value_or(0) > 8) {
          sampleBytes = 2;
        }
      }
    } else if (box->type == fourCc("auxC")) {
      bands = 4;
    }
  }
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  const uint64_t pixelBytes = bands * sampleBytes;
  return Layout{width, height, pixelBytes, times(frameBytes(width, height, pixelBytes), 2)};
}

// A TIFF tag and where its first value goes.
struct TiffField {
  uint64_t tag;
  uint64_t* value;
};

// TIFF and BigTIFF: the first directory, the one a thumbnail reads. Strips and tiles are read
// one at a time, a whole strip or a whole row of tiles at once.
std::optional<Layout> tiffLayout(Bytes bytes) {
  const bool le = startsWith(bytes, "II");
  const auto read = [&](uint64_t at, uint64_t count) {
    return le ? little(bytes, at, count) : big(bytes, at, count);
  };
  const auto version = read(2, 2);
  if (version != 42 && version != 43) {
    return std::nullopt;
  }
  const bool bigTiff = version == 43;
  const uint64_t offsetBytes = bigTiff ? 8 : 4;
  const uint64_t countBytes = bigTiff ? 8 : 2;
  const uint64_t entryBytes = bigTiff ? 20 : 12;
  const auto directory = read(bigTiff ? 8 : 4, offsetBytes);
  const auto entries = directory ? read(*directory, countBytes) : std::nullopt;
  if (!entries || !fits(bytes, plus(*directory, countBytes), times(*entries, entryBytes))) {
    return std::nullopt;
  }
  // The first value of an entry: in the entry when it fits there, else where it points.
  const auto firstValue = [&](uint64_t entry) -> std::optional<uint64_t> {
    const auto type = read(entry + 2, 2);
    const auto count = read(entry + 4, offsetBytes);
    if (!type || !count || *count == 0) {
      return std::nullopt;
    }
    const uint64_t size = *type == 3 ? 2 : *type == 4 ? 4 : *type == 16 ? 8 : 0;
    if (size == 0) {
      return std::nullopt;
    }
    const uint64_t field = entry + 4 + offsetBytes;
    if (times(*count, size) <= offsetBytes) {
      return read(field, size);
    }
    const auto pointer = read(field, offsetBytes);
    return pointer ? read(*pointer, size) : std::nullopt;
  };
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t bitsPerSample = 1;
  uint64_t samples = 1;
  uint64_t rowsPerStrip = kMost;
  uint64_t tileWidth = 0;
  uint64_t tileHeight = 0;
  const std::array<TiffField, 7> fields = {{{256, &width},
                                            {257, &height},
                                            {258, &bitsPerSample},
                                            {277, &samples},
                                            {278, &rowsPerStrip},
                                            {322, &tileWidth},
                                            {323, &tileHeight}}};
  for (uint64_t i = 0; i < *entries; ++i) {
    const uint64_t entry = *directory + countBytes + i * entryBytes;
    const auto tag = read(entry, 2);
    const auto value = firstValue(entry);
    if (!tag || !value) {
      continue;  // a tag of another type is not one of these
    }
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const TiffField& f) { return f.tag == *tag; });
    if (field != fields.end()) {
      *field->value = *value;
    }
  }
  if (width == 0 || height == 0 || samples == 0 || bitsPerSample == 0) {
    return std::nullopt;
  }
  Layout layout{width, height, times(samples, plus(bitsPerSample, 7) / 8), 0};
  if (tileWidth != 0 && tileHeight != 0) {
    const uint64_t across = plus(width, tileWidth - 1) / tileWidth;
    layout.held = frameBytes(times(across, tileWidth), tileHeight, layout.pixelBytes);
  } else {
    layout.held = frameBytes(width, std::min(rowsPerStrip, height), layout.pixelBytes);
  }
  return layout;
}

// BMP: read whole into 8-bit BGR. The old OS/2 header has 16-bit sizes; a negative height
// means rows top down.
std::optional<Layout> bmpLayout(Bytes bytes) {
  const auto header = little(bytes, 14, 4);
  if (!header) {
    return std::nullopt;
  }
  uint64_t width = 0;
  uint64_t height = 0;
  if (*header == 12) {
    width = little(bytes, 18, 2).value_or(0);
    height = little(bytes, 20, 2).value_or(0);
  } else {
    const auto w = little(bytes, 18, 4);
    const auto h = little(bytes, 22, 4);
    if (!w || !h) {
      return std::nullopt;
    }
    const int64_t signedHeight = static_cast<int32_t>(static_cast<uint32_t>(*h));
    width = static_cast<int32_t>(static_cast<uint32_t>(*w)) > 0 ? *w : 0;
    height = static_cast<uint64_t>(signedHeight < 0 ? -signedHeight : signedHeight);
  }
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  constexpr uint64_t kBgr = 3;
  return Layout{width, height, kBgr, frameBytes(width, height, kBgr)};
}

}  // namespace

std::expected<uint64_t, Refusal> PictureMemoryEstimate::of(Bytes bytes) {
  std::optional<Layout> layout;
  if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) {
    layout = pngLayout(bytes);
  } else if (startsWith(bytes, "\xFF\xD8")) {
    layout = jpegLayout(bytes);
  } else if (startsWith(bytes, "GIF8")) {
    layout = gifLayout(bytes);
  } else if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) {
    layout = webpLayout(bytes);
  } else if (startsWith(bytes, "ftyp", 4)) {
    layout = heifLayout(bytes);
  } else if (startsWith(bytes, "II") || startsWith(bytes, "MM")) {
    layout = tiffLayout(bytes);
  } else if (startsWith(bytes, "BM")) {
    layout = bmpLayout(bytes);
  } else {
    return std::unexpected(Refusal::kUnknownFormat);
  }
  if (!layout) {
    return std::unexpected(Refusal::kUnreadableHeader);
  }
  return estimateOf(*layout);
}

}  // namespace brindlecove
