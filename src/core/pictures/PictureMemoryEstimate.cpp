#include "core/pictures/PictureMemoryEstimate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// Whether a JPEG has no more scans than a picture needs, counted from `at`, just past its
// first scan's header, to its end: the entropy-coded data is walked a byte at a time, and a
// segment skipped by its length.
bool fewScansAfter(Bytes bytes, uint64_t at) {
  uint64_t scans = 1;
  while (at < bytes.size()) {
    if (bytes[at] != 0xFF) {
      ++at;
      continue;
    }
    while (at < bytes.size() && bytes[at] == 0xFF) {
      ++at;
    }
    const auto marker = big(bytes, at, 1);
    if (!marker || *marker == 0xD9) {
      break;
    }
    ++at;
    if (*marker == 0x00 || *marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) {
      continue;  // a stuffed byte or a restart, in the data
    }
    const auto length = big(bytes, at, 2);
    if (!length || *length < 2) {
      break;  // cut short: the decoder stops here too
    }
    if (*marker == 0xDA && ++scans > PictureMemoryEstimate::kMostJpegScans) {
      return false;
    }
    at = plus(at, *length);
  }
  return true;
}

// JPEG: markers up to the first scan. The frame header gives the size and components; a
// progressive frame, or a first scan without every component, keeps every coefficient. The
// scans after it are counted.
std::expected<Layout, Refusal> jpegLayout(Bytes bytes) {
  const auto unreadable = std::unexpected(Refusal::kUnreadableHeader);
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
      return unreadable;  // no scan
    }
    ++at;
    if (*marker == 0x00 || *marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) {
      continue;  // markers without a length
    }
    const auto length = big(bytes, at, 2);
    if (!length || *length < 2 || !fits(bytes, at, *length)) {
      return unreadable;
    }
    const Bytes segment = bytes.subspan(at + 2, *length - 2);
    at += *length;
    if (isStartOfFrame(*marker)) {
      if (frameMarker) {
        return unreadable;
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
      return unreadable;
    }
    Layout layout{*width, *height, *components * (*precision > 8 ? 2 : 1), 0};
    if (isProgressive(*frameMarker) || *inScan < *components) {
      const auto coefficients = jpegCoefficientBytes(frame, *width, *height, *components);
      if (!coefficients) {
        return unreadable;
      }
      layout.held = *coefficients;
    }
    if (!fewScansAfter(bytes, at)) {
      return std::unexpected(Refusal::kTooMuchWork);
    }
    return layout;
  }
  return unreadable;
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

// The ANMF chunks of an animated WebP, each a frame, from the chunk at `at` to the end.
uint64_t webpFrames(Bytes bytes, uint64_t at) {
  uint64_t frames = 0;
  while (fits(bytes, at, 8)) {
    if (startsWith(bytes, "ANMF", at)) {
      ++frames;
    }
    const uint64_t length = *little(bytes, at + 4, 4);
    at = plus(at, plus(8, length + (length & 1)));  // chunks are padded to an even length
  }
  return frames;
}

// WebP: the first chunk after the RIFF header. A frame is decoded whole into RGBA; an
// animation also keeps its canvas, and its frames are counted.
std::expected<Layout, Refusal> webpLayout(Bytes bytes) {
  constexpr uint64_t kChunk = 12;
  constexpr uint64_t kPayload = kChunk + 8;
  constexpr uint64_t kRgba = 4;
  const auto unreadable = std::unexpected(Refusal::kUnreadableHeader);
  uint64_t width = 0;
  uint64_t height = 0;
  bool animated = false;
  if (startsWith(bytes, "VP8 ", kChunk)) {
    if (!startsWith(bytes, "\x9D\x01\x2A", kPayload + 3)) {
      return unreadable;
    }
    width = little(bytes, kPayload + 6, 2).value_or(0) & 0x3FFF;
    height = little(bytes, kPayload + 8, 2).value_or(0) & 0x3FFF;
  } else if (startsWith(bytes, "VP8L", kChunk)) {
    const auto bits = little(bytes, kPayload + 1, 4);
    if (big(bytes, kPayload, 1) != 0x2F || !bits) {
      return unreadable;
    }
    width = (*bits & 0x3FFF) + 1;
    height = ((*bits >> 14) & 0x3FFF) + 1;
  } else if (startsWith(bytes, "VP8X", kChunk)) {
    const auto flags = little(bytes, kPayload, 1);
    const auto widthLess = little(bytes, kPayload + 4, 3);
    const auto heightLess = little(bytes, kPayload + 7, 3);
    if (!flags || !widthLess || !heightLess) {
      return unreadable;
    }
    // Frames are counted whether or not the header says it is an animation.
    if (webpFrames(bytes, kChunk) > PictureMemoryEstimate::kMostWebpFrames) {
      return std::unexpected(Refusal::kTooMuchWork);
    }
    animated = (*flags & 0x02) != 0;
    width = *widthLess + 1;
    height = *heightLess + 1;
  } else {
    return unreadable;
  }
  if (width == 0 || height == 0) {
    return unreadable;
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

struct Size {
  uint64_t width = 0;
  uint64_t height = 0;
};

Size larger(Size a, Size b) {
  return {std::max(a.width, b.width), std::max(a.height, b.height)};
}

// Where part of an item's data lies.
struct Extent {
  uint64_t at = 0;
  uint64_t length = 0;  // none: to the end
};

// Where an item's data lies: in the file or in the idat box, as extents in a shared table.
struct ItemLocation {
  uint64_t item = 0;
  uint64_t method = 0;
  uint64_t first = 0;
  uint64_t count = 0;
};

constexpr uint64_t kInFile = 0;
constexpr uint64_t kInIdat = 1;
constexpr uint64_t kElsewhere = 0xFF;  // another file, or other items: not read here

// What a HEIF's meta box says of its items, each table sorted by item.
struct HeifItems {
  std::vector<std::pair<uint64_t, uint64_t>> types;
  std::vector<std::pair<uint64_t, Size>> sizes;  // the largest ispe property of each
  // The pictures a grid or an overlay is made of, by the grid or overlay.
  std::vector<std::pair<uint64_t, uint64_t>> inputs;
  std::vector<ItemLocation> locations;
  std::vector<Extent> extents;
  Bytes idat;
  uint64_t sampleBytes = 1;
  uint64_t bands = 3;
};

template <typename Table>
auto itemRange(const Table& table, uint64_t item) {
  return std::ranges::equal_range(table, item, {}, [](const auto& row) { return row.first; });
}

template <typename Table>
void sortByItem(Table& table) {
  std::ranges::stable_sort(table, {}, [](const auto& row) { return row.first; });
}

// The id of the primary item.
std::optional<uint64_t> primaryItem(Bytes box) {
  const auto version = big(box, 0, 1);
  return version ? big(box, 4, *version == 0 ? 2 : 4) : std::nullopt;
}

// iinf: the type of each item from its infe; older infe boxes name no type.
bool readItemTypes(Bytes bytes, const Box& iinf, HeifItems& items) {
  const auto version = big(bytes, iinf.body, 1);
  if (!version) {
    return false;
  }
  for (uint64_t at = iinf.body + 4 + (*version == 0 ? 2 : 4); at < iinf.end;) {
    const auto box = boxAt(bytes, at, iinf.end);
    if (!box) {
      return false;
    }
    at = box->end;
    const Bytes body = bytes.subspan(box->body, box->end - box->body);
    const auto infeVersion = big(body, 0, 1);
    if (box->type != fourCc("infe") || !infeVersion || *infeVersion < 2) {
      continue;
    }
    const uint64_t idBytes = *infeVersion == 2 ? 2 : 4;
    const auto item = big(body, 4, idBytes);
    const auto type = big(body, 4 + idBytes + 2, 4);
    if (!item || !type) {
      return false;
    }
    items.types.emplace_back(*item, *type);
  }
  return true;
}

// iloc: where each item's data lies.
bool readItemLocations(Bytes box, HeifItems& items) {
  const auto version = big(box, 0, 1);
  const auto sizes = big(box, 4, 1);
  const auto more = big(box, 5, 1);
  if (!version || !sizes || !more || *version > 2) {
    return false;
  }
  const uint64_t offsetBytes = *sizes >> 4;
  const uint64_t lengthBytes = *sizes & 0x0F;
  const uint64_t baseBytes = *more >> 4;
  const uint64_t indexBytes = *version == 0 ? 0 : *more & 0x0F;
  const uint64_t idBytes = *version < 2 ? 2 : 4;
  const auto count = big(box, 6, idBytes);
  if (!count) {
    return false;
  }
  uint64_t at = 6 + idBytes;
  for (uint64_t i = 0; i < *count; ++i) {
    const auto item = big(box, at, idBytes);
    at += idBytes;
    const auto construction = *version == 0 ? std::optional<uint64_t>(0) : big(box, at, 2);
    at += *version == 0 ? 0 : 2;
    const auto reference = big(box, at, 2);
    const auto base = big(box, at + 2, baseBytes);
    const auto extentCount = big(box, at + 2 + baseBytes, 2);
    at += 2 + baseBytes + 2;
    if (!item || !construction || !reference || !base || !extentCount) {
      return false;
    }
    ItemLocation location{*item, *reference != 0 ? kElsewhere : (*construction & 0x0F),
                          items.extents.size(), 0};
    // Extents of no bytes are all the same one: it is kept once.
    const uint64_t extentBytes = indexBytes + offsetBytes + lengthBytes;
    const uint64_t kept = extentBytes == 0 ? std::min<uint64_t>(*extentCount, 1) : *extentCount;
    for (uint64_t e = 0; e < kept; ++e) {
      const auto offset = big(box, at + indexBytes, offsetBytes);
      const auto length = big(box, at + indexBytes + offsetBytes, lengthBytes);
      at += extentBytes;
      if (!offset || !length) {
        return false;
      }
      items.extents.push_back({plus(*base, *offset), *length});
    }
    location.count = kept;
    items.locations.push_back(location);
  }
  return true;
}

// The string of an auxC, which names what an auxiliary picture is.
bool namesAlpha(Bytes box) {
  const Bytes name = box.subspan(std::min<uint64_t>(4, box.size()));
  const auto end = std::find(name.begin(), name.end(), uint8_t{0});
  const std::string_view type(reinterpret_cast<const char*>(name.data()),
                              static_cast<std::size_t>(end - name.begin()));
  return type == "urn:mpeg:hevc:2015:auxid:1" ||
         type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

// iprp: the properties in ipco, then which items each ipma gives them to. The samples of
// any picture and an alpha picture anywhere set the pixel of every one.
bool readItemProperties(Bytes bytes, const Box& iprp, HeifItems& items) {
  const auto container = findBox(bytes, iprp.body, iprp.end, fourCc("ipco"));
  if (!container) {
    return false;
  }
  std::vector<Box> properties;
  for (uint64_t at = container->body; at < container->end;) {
    const auto box = boxAt(bytes, at, container->end);
    if (!box) {
      return false;
    }
    at = box->end;
    properties.push_back(*box);
    const Bytes body = bytes.subspan(box->body, box->end - box->body);
    if (box->type == fourCc("pixi")) {
      const uint64_t channels = big(body, 4, 1).value_or(0);
      for (uint64_t c = 0; c < channels; ++c) {
        if (big(body, 5 + c, 1).value_or(0) > 8) {
          items.sampleBytes = 2;
        }
      }
    } else if (box->type == fourCc("auxC") && namesAlpha(body)) {
      items.bands = 4;
    }
  }
  for (uint64_t at = iprp.body; at < iprp.end;) {
    const auto ipma = boxAt(bytes, at, iprp.end);
    if (!ipma) {
      return false;
    }
    at = ipma->end;
    if (ipma->type != fourCc("ipma")) {
      continue;
    }
    const Bytes body = bytes.subspan(ipma->body, ipma->end - ipma->body);
    const auto version = big(body, 0, 1);
    const auto flags = big(body, 1, 3);
    const auto count = big(body, 4, 4);
    if (!version || !flags || !count) {
      return false;
    }
    const uint64_t idBytes = *version == 0 ? 2 : 4;
    const uint64_t indexBytes = (*flags & 1) != 0 ? 2 : 1;
    uint64_t next = 8;
    for (uint64_t i = 0; i < *count; ++i) {
      const auto item = big(body, next, idBytes);
      const auto associations = big(body, next + idBytes, 1);
      next += idBytes + 1;
      if (!item || !associations) {
        return false;
      }
      for (uint64_t a = 0; a < *associations; ++a, next += indexBytes) {
        const auto association = big(body, next, indexBytes);
        if (!association) {
          return false;
        }
        const uint64_t index = *association & (indexBytes == 2 ? 0x7FFF : 0x7F);
        if (index == 0 || index > properties.size() ||
            properties[index - 1].type != fourCc("ispe")) {
          continue;
        }
        const auto width = big(bytes, properties[index - 1].body + 4, 4);
        const auto height = big(bytes, properties[index - 1].body + 8, 4);
        if (!width || !height || properties[index - 1].end - properties[index - 1].body < 12) {
          return false;
        }
        items.sizes.emplace_back(*item, Size{*width, *height});
      }
    }
  }
  return true;
}

// iref: the inputs of grids and overlays, and the items that stand for the primary one (its
// thumbnails, its alpha), which the loader may decode too.
bool readItemReferences(Bytes bytes,
                        const Box& iref,
                        uint64_t primary,
                        HeifItems& items,
                        std::vector<uint64_t>& decoded) {
  const auto version = big(bytes, iref.body, 1);
  if (!version) {
    return false;
  }
  const uint64_t idBytes = *version == 0 ? 2 : 4;
  for (uint64_t at = iref.body + 4; at < iref.end;) {
    const auto box = boxAt(bytes, at, iref.end);
    if (!box) {
      return false;
    }
    at = box->end;
    const Bytes body = bytes.subspan(box->body, box->end - box->body);
    const auto from = big(body, 0, idBytes);
    const auto count = big(body, idBytes, 2);
    if (!from || !count) {
      return false;
    }
    for (uint64_t r = 0; r < *count; ++r) {
      const auto to = big(body, idBytes + 2 + r * idBytes, idBytes);
      if (!to) {
        return false;
      }
      if (box->type == fourCc("dimg")) {
        items.inputs.emplace_back(*from, *to);
      } else if ((box->type == fourCc("thmb") || box->type == fourCc("auxl")) && *to == primary) {
        decoded.push_back(*from);
      }
    }
  }
  return true;
}

// The first bytes of an item's data, up to `most`; none when they lie outside the file.
std::optional<std::vector<uint8_t>> itemData(Bytes bytes,
                                             const HeifItems& items,
                                             uint64_t item,
                                             uint64_t most) {
  const auto location = std::ranges::lower_bound(items.locations, item, {}, &ItemLocation::item);
  if (location == items.locations.end() || location->item != item ||
      (location->method != kInFile && location->method != kInIdat)) {
    return std::nullopt;
  }
  const Bytes source = location->method == kInFile ? bytes : items.idat;
  std::vector<uint8_t> data;
  for (uint64_t e = 0; e < location->count && data.size() < most; ++e) {
    const Extent& extent = items.extents[location->first + e];
    if (extent.at > source.size()) {
      return std::nullopt;
    }
    const uint64_t length = extent.length == 0 ? source.size() - extent.at : extent.length;
    if (!fits(source, extent.at, length)) {
      return std::nullopt;
    }
    const Bytes piece = source.subspan(extent.at, std::min(length, most - data.size()));
    data.insert(data.end(), piece.begin(), piece.end());
  }
  return data;
}

// The largest of the sizes an item's ispe properties give.
Size propertySize(const HeifItems& items, uint64_t item) {
  const auto found = itemRange(items.sizes, item);
  return found.empty() ? Size{} : found.begin()->second;
}

// The picture an item decodes to: a grid or an overlay makes one of the size its data gives
// (a grid never smaller than its tiles laid out), anything else the size of its properties;
// the larger when they disagree.
std::optional<Size> decodedSize(Bytes bytes, const HeifItems& items, uint64_t item) {
  Size size = propertySize(items, item);
  const auto type = itemRange(items.types, item);
  const bool grid = !type.empty() && type.begin()->second == fourCc("grid");
  const bool overlay = !type.empty() && type.begin()->second == fourCc("iovl");
  if (!grid && !overlay) {
    return size;
  }
  // Version and flags; an overlay's four fill values; then the output size, in 16-bit fields
  // or, with the first flag, 32-bit ones.
  constexpr uint64_t kMostHeader = 2 + 8 + 2 * 4;
  const auto data = itemData(bytes, items, item, kMostHeader);
  const auto flags = data ? big(*data, 1, 1) : std::nullopt;
  if (!flags || (*data)[0] != 0) {
    return std::nullopt;
  }
  const uint64_t fieldBytes = (*flags & 1) != 0 ? 4 : 2;
  const uint64_t at = grid ? 4 : 10;
  const auto width = big(*data, at, fieldBytes);
  const auto height = big(*data, at + fieldBytes, fieldBytes);
  if (!width || !height) {
    return std::nullopt;
  }
  size = larger(size, {*width, *height});
  if (grid) {
    Size tile;
    for (const auto& [id, input] : itemRange(items.inputs, item)) {
      tile = larger(tile, propertySize(items, input));
    }
    const uint64_t rows = (*data)[2] + 1;
    const uint64_t columns = (*data)[3] + 1;
    size = larger(size, {times(columns, tile.width), times(rows, tile.height)});
  }
  return size;
}

// HEIF and AVIF: the items of the top-level meta box. The decoder makes the primary picture,
// of the size its grid or overlay says, and may make its thumbnails and alpha picture, as
// colour planes and then as interleaved samples; an alpha picture adds a band, samples over
// 8 bits take two bytes.
std::optional<Layout> heifLayout(Bytes bytes) {
  const uint64_t size = bytes.size();
  const auto meta = findBox(bytes, 0, size, fourCc("meta"));
  if (!meta || meta->end - meta->body < 4) {
    return std::nullopt;
  }
  std::optional<Box> pitm, iinf, iloc, iprp, iref;
  HeifItems items;
  for (uint64_t at = meta->body + 4; at < meta->end;) {
    const auto box = boxAt(bytes, at, meta->end);
    if (!box) {
      return std::nullopt;
    }
    at = box->end;
    const std::array<std::pair<uint64_t, std::optional<Box>*>, 5> wanted = {{
        {fourCc("pitm"), &pitm},
        {fourCc("iinf"), &iinf},
        {fourCc("iloc"), &iloc},
        {fourCc("iprp"), &iprp},
        {fourCc("iref"), &iref},
    }};
    for (const auto& [type, found] : wanted) {
      if (box->type == type && !*found) {
        *found = box;  // the first of each, as the decoder reads it
      }
    }
    if (box->type == fourCc("idat") && items.idat.empty()) {
      items.idat = bytes.subspan(box->body, box->end - box->body);
    }
  }
  const auto primary =
      pitm ? primaryItem(bytes.subspan(pitm->body, pitm->end - pitm->body)) : std::nullopt;
  std::vector<uint64_t> decoded;
  if (!primary || !iprp || !readItemProperties(bytes, *iprp, items) ||
      (iinf && !readItemTypes(bytes, *iinf, items)) ||
      (iloc && !readItemLocations(bytes.subspan(iloc->body, iloc->end - iloc->body), items)) ||
      (iref && !readItemReferences(bytes, *iref, *primary, items, decoded))) {
    return std::nullopt;
  }
  sortByItem(items.types);
  sortByItem(items.sizes);
  // One size for each item, the largest of its properties: a tile named many times is then
  // looked up once each time, however many properties it has.
  std::vector<std::pair<uint64_t, Size>> largest;
  for (const auto& [item, found] : items.sizes) {
    if (largest.empty() || largest.back().first != item) {
      largest.emplace_back(item, found);
    } else {
      largest.back().second = larger(largest.back().second, found);
    }
  }
  items.sizes = std::move(largest);
  sortByItem(items.inputs);
  std::ranges::stable_sort(items.locations, {}, &ItemLocation::item);
  std::ranges::sort(decoded);
  decoded.erase(std::unique(decoded.begin(), decoded.end()), decoded.end());
  const auto primarySize = decodedSize(bytes, items, *primary);
  if (!primarySize || primarySize->width == 0 || primarySize->height == 0) {
    return std::nullopt;
  }
  Size picture = *primarySize;
  for (const uint64_t item : decoded) {
    const auto other = decodedSize(bytes, items, item);
    if (!other) {
      return std::nullopt;
    }
    picture = larger(picture, *other);
  }
  // A picture coded whole is held a third time, by its video decoder; a grid or an overlay
  // is decoded a tile at a time.
  const auto type = itemRange(items.types, *primary);
  const bool derived = !type.empty() && (type.begin()->second == fourCc("grid") ||
                                         type.begin()->second == fourCc("iovl"));
  const uint64_t pixelBytes = items.bands * items.sampleBytes;
  return Layout{picture.width, picture.height, pixelBytes,
                times(frameBytes(picture.width, picture.height, pixelBytes), derived ? 2 : 3)};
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
    const auto found = jpegLayout(bytes);
    if (!found) {
      return std::unexpected(found.error());
    }
    layout = *found;
  } else if (startsWith(bytes, "GIF8")) {
    layout = gifLayout(bytes);
  } else if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) {
    const auto found = webpLayout(bytes);
    if (!found) {
      return std::unexpected(found.error());
    }
    layout = *found;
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
