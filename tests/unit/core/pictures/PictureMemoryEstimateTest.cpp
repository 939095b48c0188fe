/*
 * Builds small pictures byte by byte in memory and checks how many bytes PictureMemoryEstimate::of
 * expects their decoding to take, or why it refuses them. One group of helpers writes the formats,
 * so a test names just the sizes and flags it cares about. Tests list their rows as Case values,
 * which expectCase passes through estimateOf and compares. Expected figures are written as sums:
 * what is held whole, plus width times bytes per pixel times the rows streamed. Pixel data is
 * filler or left out, so the figures have to come from headers and markers.
 */
#include "core/pictures/PictureMemoryEstimate.h"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

using Refusal = PictureMemoryEstimate::Refusal;

// The streamed part of an estimate covers at most this many rows, and just the picture's height
// when that is smaller. A 10 x 10 grey PNG is expected to take 10 * 1 * 10 bytes, while a 4000 x
// 3000 RGB one takes 4000 * 3 * kRows.
constexpr uint64_t kRows = PictureMemoryEstimate::kStreamedRows;
constexpr uint64_t kFrameRecord = PictureMemoryEstimate::kGifFrameRecordBytes;
// An estimate too large for 64 bits is expected to stay at this value instead of wrapping round to
// a small one. Two TIFF cases rely on it.
constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
// The tests build a JPEG of exactly this many scans and one of a scan more, so they follow the
// limit when it changes. The baseline case of 1000 scans expects a refusal, so it needs the limit
// to stay below 1000.
constexpr uint64_t kScans = PictureMemoryEstimate::kMostJpegScans;
constexpr uint64_t kFrames = PictureMemoryEstimate::kMostWebpFrames;

// Most significant byte first; bits above `count` bytes are dropped. be(13, 4) gives 00 00 00 0D,
// and be(1 << 24, 4) gives 01 00 00 00, which is how the HEIF helpers write a version byte
// followed by three zero flag bytes.
std::string be(uint64_t value, int count) {
  std::string out;
  for (int i = count - 1; i >= 0; --i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

// Least significant byte first: le(999, 3) gives E7 03 00.
std::string le(uint64_t value, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

// Signature and IHDR chunk, 33 bytes in all, with no image data after them. The checksum is
// written as four zero bytes, so these pictures are estimated only as long as the reader does not
// verify it.
std::string png(uint32_t width, uint32_t height, int depth, int colour, int interlace) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + be(13, 4) + "IHDR" + be(width, 4) + be(height, 4) +
         static_cast<char>(depth) + static_cast<char>(colour) + std::string(2, '\0') +
         static_cast<char>(interlace) + be(0, 4);
}

// The length field counts its own two bytes and the payload but not the marker, hence the 2 added.
// It is two bytes wide, so a payload can hold at most 65533 bytes.
std::string jpegSegment(int marker, const std::string& payload) {
  return std::string("\xFF", 1) + static_cast<char>(marker) + be(payload.size() + 2, 2) + payload;
}

// A frame of `marker` whose components have the given sampling (0xHV), then `scans` scans of
// `inScan` components.
std::string jpeg(int marker,
                 uint16_t width,
                 uint16_t height,
                 std::initializer_list<int> sampling,
                 int inScan,
                 uint64_t scans = 1) {
  // A frame header gives the height before the width, then the number of components. A component
  // takes three bytes: an id counted from 1, its sampling and a table number of 0. Three
  // components make a payload of 6 + 3 * 3 = 15 bytes.
  std::string frame =
      std::string(1, '\x08') + be(height, 2) + be(width, 2) + static_cast<char>(sampling.size());
  int id = 1;
  for (const int hv : sampling) {
    frame += std::string{static_cast<char>(id++), static_cast<char>(hv), '\0'};
  }
  // The scan names components 1 to `inScan` by the ids written in the frame. Passing fewer than
  // the frame has makes a picture whose components are not interleaved.
  std::string scan(1, static_cast<char>(inScan));
  for (int c = 1; c <= inScan; ++c) {
    scan += std::string{static_cast<char>(c), '\0'};
  }
  scan += std::string("\x00\x3F\x00", 3);
  std::string out =
      std::string("\xFF\xD8", 2) + jpegSegment(0xE0, "JFIF") + jpegSegment(marker, frame);
  for (uint64_t i = 0; i < scans; ++i) {
    // The 100 zero bytes are the scan's data. They hold no FF, so the next FF after them starts a
    // real marker.
    out += jpegSegment(0xDA, scan) + std::string(100, '\0');
  }
  return out + "\xFF\xD9";
}

struct GifFrame {
  uint16_t left, top, width, height;
};

// Frames shown in turn; `disposal` says how each is undone (3: restore what was under it).
std::string gif(uint16_t width,
                uint16_t height,
                const std::vector<GifFrame>& frames,
                int disposal = 0) {
  // The screen header announces a colour table of two entries, hence the six bytes of colour after
  // it.
  std::string out = "GIF89a" + le(width, 2) + le(height, 2) + std::string("\x80\0\0", 3) +
                    std::string("\0\0\0\xFF\xFF\xFF", 6);
  for (const GifFrame& f : frames) {
    // The disposal sits two bits up in the flag byte, so 3 is written as 0C.
    out += std::string("\x21\xF9\x04", 3) + static_cast<char>(disposal << 2) +
           std::string("\x0A\x00\x00\x00", 4);  // a delay
    out += "\x2C" + le(f.left, 2) + le(f.top, 2) + le(f.width, 2) + le(f.height, 2) + '\0';
    // These bytes are the same whatever the frame's size, so only the descriptor above tells how
    // large a frame is.
    out += std::string("\x02\x02\x44\x01\x00", 5);
  }
  return out + "\x3B";
}

// The chunk's length covers its payload alone, while the outer one covers "WEBP", the chunk's
// header and the payload: 4 + 8 + 20 = 32 for the lossy picture below.
std::string webp(const std::string& chunk, const std::string& payload) {
  const std::string body = "WEBP" + chunk + le(payload.size(), 4) + payload;
  return "RIFF" + le(body.size(), 4) + body;
}

// A payload of odd length is followed by a zero byte that its length field leaves out: 17 bytes
// are announced as 17 but take 18, so a reader has to round up to find the next chunk.
std::string riffChunk(const std::string& type, const std::string& payload) {
  return type + le(payload.size(), 4) + payload + std::string(payload.size() % 2, '\0');
}

// A 1000 x 1000 extended WebP (an animation unless told) of `frames` ANMF chunks of `frameBytes`.
std::string webpFrames(uint64_t frames, std::size_t frameBytes = 16, bool animated = true) {
  // The canvas sizes are stored less one, so 999 means 1000. The first payload byte of VP8X holds
  // the flags, where 2 marks an animation.
  std::string body = "WEBP" +
                     riffChunk("VP8X", std::string(1, animated ? '\x02' : '\0') +
                                           std::string(3, '\0') + le(999, 3) + le(999, 3)) +
                     riffChunk("ANIM", std::string(6, '\0'));
  const std::string frame = riffChunk("ANMF", std::string(frameBytes, '\0'));
  for (uint64_t i = 0; i < frames; ++i) {
    body += frame;
  }
  return "RIFF" + le(body.size(), 4) + body;
}

// The size counts the box's own 8-byte header as well as the payload, so an empty box has size 8.
std::string box(const std::string& type, const std::string& payload) {
  return be(payload.size() + 8, 4) + type + payload;
}

// Adds version 0 and zero flags before the payload. Boxes of another version, such as iloc and
// infe, go through box and write those four bytes themselves.
std::string fullBox(const std::string& type, const std::string& payload) {
  return box(type, std::string(4, '\0') + payload);
}

std::string ispe(uint32_t width, uint32_t height) {
  return fullBox("ispe", be(width, 4) + be(height, 4));
}

struct HeifItem {
  uint16_t id;
  std::string type;
  // Its properties, by their place in the property container from 1.
  std::vector<uint8_t> properties;
};

// Where an item's data is (construction method 0: the file, 1: the idat box), in one extent.
struct HeifLocation {
  // `reference` 0 means the data is in this file. Another value places it in some other file, and
  // the estimate is then expected to be refused.
  uint16_t id;
  int method;
  uint32_t offset, length;
  uint16_t reference = 0;
};

std::string iloc(const std::vector<HeifLocation>& locations) {
  // The first two bytes say that offsets and lengths take four bytes each and that no base offset
  // is stored, which is why the loop writes none. An item's entry therefore takes 18 bytes.
  std::string out = std::string("\x44\x00", 2) + be(locations.size(), 2);
  for (const HeifLocation& l : locations) {
    out += be(l.id, 2) + be(l.method, 2) + be(l.reference, 2) + be(1, 2) + be(l.offset, 4) +
           be(l.length, 4);
  }
  // Version 1 is needed because version 0 of this box has no field for the construction method.
  return box("iloc", be(1 << 24, 4) + out);
}

// A reference of `type` from one item to others.
std::string iref(const std::string& type, uint16_t from, const std::vector<uint16_t>& to) {
  // `from` is the item that points: the thumbnail or alpha picture for "thmb" and "auxl", the grid
  // or overlay for "dimg". An id may be repeated, as when the grid tests list one tile four times.
  std::string out = be(from, 2) + be(to.size(), 2);
  for (const uint16_t id : to) {
    out += be(id, 2);
  }
  return fullBox("iref", box(type, out));
}

// A grid's data: its rows and columns of tiles and the picture they make.
std::string gridData(int rows, int columns, uint32_t width, uint32_t height) {
  // Both sizes take four bytes as soon as one of them passes 65535, and the flag byte tells the
  // reader so. A grid of 100000 x 10 is 12 bytes long, one of 100 x 100 only 8.
  const bool wide = width > 0xFFFF || height > 0xFFFF;
  const int field = wide ? 4 : 2;
  // Rows and columns are stored less one, so 31 is written as 30 and neither may be 0.
  return std::string{'\0', static_cast<char>(wide ? 1 : 0), static_cast<char>(rows - 1),
                     static_cast<char>(columns - 1)} +
         be(width, field) + be(height, field);
}

// A HEIF with the properties `properties`, the items `items` (the first is the primary
// one), and `more` boxes of its meta box; `mdat` is the last box of the file.
std::string heif(const std::string& properties,
                 const std::vector<HeifItem>& items,
                 const std::string& more = "",
                 const std::string& mdat = "coded") {
  std::string infos;
  std::string associations;
  for (const HeifItem& item : items) {
    // Version 2 of this entry carries the item's four-character type. The final zero byte is an
    // empty name.
    infos += box("infe", be(2 << 24, 4) + be(item.id, 2) + be(0, 2) + item.type + '\0');
    associations += be(item.id, 2) + static_cast<char>(item.properties.size());
    // A place takes one byte, whose top bit marks a property as essential, so places have to stay
    // below 128.
    for (const uint8_t index : item.properties) {
      associations += static_cast<char>(index);
    }
  }
  // An empty `items` still names item 1 as the primary one. mdat has to stay the last box: the
  // grid tests find the offset of their data by counting back from the end of the file.
  return box("ftyp", "heic" + be(0, 4) + "mif1heic") +
         fullBox("meta", fullBox("hdlr", std::string(4, '\0') + "pict" + std::string(13, '\0')) +
                             fullBox("pitm", be(items.empty() ? 1 : items[0].id, 2)) +
                             fullBox("iinf", be(items.size(), 2) + infos) +
                             box("iprp", box("ipco", properties) +
                                             fullBox("ipma", be(items.size(), 4) + associations)) +
                             more) +
         box("mdat", mdat);
}

// A picture of one item with every property (a box of size 0 is the last one).
std::string heif(const std::string& properties) {
  // Walks the boxes by their size fields and gives the single item every place from 1 up. With
  // ispe(8, 8), which is 20 bytes, and a box of size 0 behind it, the item gets places 1 and 2.
  std::vector<uint8_t> all;
  for (std::size_t at = 0; at + 4 <= properties.size();) {
    all.push_back(static_cast<uint8_t>(all.size() + 1));
    uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      size = (size << 8) | static_cast<uint8_t>(properties[at + i]);
    }
    // Stepping on by 0 would read the same box for ever.
    if (size == 0) {
      break;
    }
    at += size;
  }
  return heif(properties, {{1, "hvc1", all}});
}

// `value` is the value itself when `count` values of `type` fit in the entry's last field;
// otherwise it is the position in the file where they are stored.
struct TiffEntry {
  uint16_t tag, type;
  uint64_t count, value;
};

// One directory; `extra` follows it, for values that do not fit in their entries.
std::string tiff(bool littleEndian,
                 bool bigTiff,
                 const std::vector<TiffEntry>& entries,
                 const std::string& extra = "") {
  const auto put = [&](uint64_t value, int count) {
    return littleEndian ? le(value, count) : be(value, count);
  };
  // The width of offsets, counts and value fields: 8 bytes in BigTIFF, else 4. The header after it
  // points at the directory directly behind itself, at byte 16 or 8.
  const int offsetBytes = bigTiff ? 8 : 4;
  std::string out = littleEndian ? "II" : "MM";
  out += bigTiff ? put(43, 2) + put(8, 2) + put(0, 2) + put(16, 8) : put(42, 2) + put(8, 4);
  out += put(entries.size(), bigTiff ? 8 : 2);
  for (const TiffEntry& e : entries) {
    // Types 3 and 4 take 2 and 4 bytes. Whatever else is passed counts as 8, which suits type 16,
    // the only other one used here.
    const int size = e.type == 3 ? 2 : e.type == 4 ? 4 : 8;
    out += put(e.tag, 2) + put(e.type, 2) + put(e.count, offsetBytes);
    // A value that fits is written in its own width and padded behind, so it sits at the start of
    // the field in both byte orders. Four values of type 3 need 8 bytes, which is more than a
    // classic TIFF's 4, so `value` is then written as an offset.
    out += e.count * size <= static_cast<uint64_t>(offsetBytes)
               ? put(e.value, size) + std::string(offsetBytes - size, '\0')
               : put(e.value, offsetBytes);
  }
  // The zero says that no other directory follows. `extra` therefore starts right after the
  // directory, at 8 + 2 + 12 * entries + 4 in a classic TIFF: byte 62 for four entries.
  return out + put(0, offsetBytes) + extra;
}

// A 14-byte file header and a 40-byte information header for 24-bit pixels, with no pixels behind
// them. A negative height goes out in two's complement: -3000 becomes FFFFF448, stored low byte
// first.
std::string bmp(int32_t width, int32_t height) {
  return "BM" + std::string(12, '\0') + le(40, 4) + le(static_cast<uint32_t>(width), 4) +
         le(static_cast<uint32_t>(height), 4) + le(1, 2) + le(24, 2) + std::string(24, '\0');
}

// One row of a test's table. `refusal` counts only when `estimate` is empty, and its default lets
// rows with a damaged header leave it out.
struct Case {
  const char* name;
  std::string bytes;
  // Set for a picture that is estimated, else the refusal.
  std::optional<uint64_t> estimate;
  Refusal refusal = Refusal::kUnreadableHeader;

  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

// The span only borrows the string's bytes, so the string has to live until the call returns.
std::expected<uint64_t, Refusal> estimateOf(const std::string& bytes) {
  return PictureMemoryEstimate::of(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The trace adds the row's name to a failure. A failed ASSERT leaves just this function, so the
// caller's loop still checks the remaining rows.
void expectCase(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto estimate = estimateOf(c.bytes);
  if (c.estimate) {
    ASSERT_TRUE(estimate.has_value());
    EXPECT_EQ(*estimate, *c.estimate);
  } else {
    // The streamed value is read only when the assertion fails, which is when an estimate exists.
    ASSERT_FALSE(estimate.has_value()) << *estimate;
    EXPECT_EQ(estimate.error(), c.refusal);
  }
}

// Rows of a plain PNG can be used as they arrive, but an interlaced one is complete only after its
// last pass, so its full size is added. The palette case, at 4 bytes a pixel, comes to 100 * 50 *
// 4 + 100 * 4 * 50 = 40000.
TEST(PictureMemoryEstimateTest, PngHoldsAnInterlacedPictureWhole) {
  // The cases below cut this by position: the chunk's type is at bytes 12 to 15, and the first 28
  // bytes stop just before the interlace byte.
  const std::string photo = png(4000, 3000, 8, 2, 0);
  const Case cases[] = {
      // Only the streamed rows.
      {"rgb", photo, 4000 * 3 * kRows},
      {"grey 1-bit, short", png(10, 10, 1, 0, 0), 10 * 1 * 10},
      // 16-bit RGBA interlaced: every sample, two bytes each.
      {"rgba16 interlaced", png(10000, 10000, 16, 6, 1), 10000ULL * 10000 * 8 + 10000 * 8 * kRows},
      // A palette opens as RGBA.
      {"palette interlaced", png(100, 50, 8, 3, 1), 100 * 50 * 4 + 100 * 4 * 50},
      {"grey+alpha 16", png(10, 20, 16, 4, 0), 10 * 4 * 20},
      {"header cut short", photo.substr(0, 28), std::nullopt},
      {"no IHDR first", photo.substr(0, 12) + "IDAT" + photo.substr(16), std::nullopt},
      {"colour type 5", png(10, 10, 8, 5, 0), std::nullopt},
      {"depth 3", png(10, 10, 3, 0, 0), std::nullopt},
      {"interlace 2", png(10, 10, 8, 2, 2), std::nullopt},
      {"zero width", png(0, 10, 8, 2, 0), std::nullopt},
      {"width past 2^31", png(0x80000000U, 10, 8, 2, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

// Coefficients are counted when the frame is progressive or its first scan lacks some of the
// components; otherwise just the rows are. A component's blocks are rounded up to whole sampling
// units, 16 pixels wide for 4:2:0: 100 pixels need 7 units, so 14 luma blocks across.
TEST(PictureMemoryEstimateTest, JpegKeepsEveryCoefficientOfAPictureInManyScans) {
  // The frame segment fills bytes 10 to 28: 2 for the start marker and 8 for the JFIF segment come
  // first. Joining the first 29 bytes to everything from byte 10 thus repeats the frame, and
  // stopping at byte 20 cuts it after the component count.
  const std::string baseline = jpeg(0xC0, 6000, 4000, {0x22, 0x11, 0x11}, 3);
  const Case cases[] = {
      // Shrunk while it loads: only rows.
      {"baseline 4:2:0", baseline, 6000 * 3 * kRows},
      // 1250 x 1250 blocks of 128 bytes for each component.
      {"progressive 4:4:4", jpeg(0xC2, 10000, 10000, {0x11, 0x11, 0x11}, 3),
       3 * 1250ULL * 1250 * 128 + 10000 * 3 * kRows},
      // Luma: 13 blocks rounded up to 14 each way; chroma: 7 x 7.
      {"progressive 4:2:0", jpeg(0xC2, 100, 100, {0x22, 0x11, 0x11}, 3),
       (14 * 14 + 2 * 7 * 7) * 128 + 100 * 3 * 100},
      {"arithmetic progressive", jpeg(0xCA, 16, 8, {0x11}, 1), 2 * 128 + 16 * 8},
      // A first scan of one component out of three: the decoder buffers the whole picture.
      {"baseline in separate scans", jpeg(0xC0, 16, 8, {0x11, 0x11, 0x11}, 1),
       3 * 2 * 128 + 16 * 3 * 8},
      {"grey baseline", jpeg(0xC1, 8, 8, {0x11}, 1), 8 * 8},
      {"no scan", baseline.substr(0, baseline.find("\xFF\xDA")) + "\xFF\xD9", std::nullopt},
      {"cut in the frame header", baseline.substr(0, 20), std::nullopt},
      {"only the start marker", "\xFF\xD8", std::nullopt},
      {"zero height", jpeg(0xC0, 16, 0, {0x11}, 1), std::nullopt},
      {"sampling 0", jpeg(0xC2, 16, 16, {0x01}, 1), std::nullopt},
      {"sampling 5", jpeg(0xC2, 16, 16, {0x51}, 1), std::nullopt},
      {"two frames", baseline.substr(0, 29) + baseline.substr(10), std::nullopt},
      {"scan before frame", "\xFF\xD8" + jpegSegment(0xDA, std::string("\x01\x01\x00", 3)),
       std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

// More scans mean more decoding time but no more memory, so accepted pictures share one estimate
// and too many scans give kTooMuchWork. The limit holds for baseline pictures too, however small.
TEST(PictureMemoryEstimateTest, JpegOfMoreScansThanAPictureNeedsIsRefused) {
  // 294 blocks * 128 + 30000 = 67632 bytes.
  const uint64_t progressive = (14 * 14 + 2 * 7 * 7) * 128 + 100 * 3 * 100;
  const std::string oneScan = jpeg(0xC2, 100, 100, {0x22, 0x11, 0x11}, 3);
  const std::string end = "\xFF\xD9";
  // Scan segments with nothing in them: a length of 2 covers only the length field itself. Placed
  // where a reader should not look for scans, they must not count.
  const auto scanMarkers = [](uint64_t count) {
    std::string out;
    for (uint64_t i = 0; i < count; ++i) {
      out += std::string("\xFF\xDA\x00\x02", 4);
    }
    return out;
  };
  // Stuffed bytes and restart markers in the data of each scan.
  std::string stuffed = jpeg(0xC2, 100, 100, {0x22, 0x11, 0x11}, 3, kScans);
  // Four bytes replace four, so no segment length or later position shifts, and the search can go
  // on 100 bytes further.
  for (std::size_t at = stuffed.find(std::string(100, '\0')); at != std::string::npos;
       at = stuffed.find(std::string(100, '\0'), at + 100)) {
    stuffed.replace(at, 4, std::string("\xFF\x00\xFF\xD0", 4));
  }
  const Case cases[] = {
      {"ten scans", jpeg(0xC2, 100, 100, {0x22, 0x11, 0x11}, 3, 10), progressive},
      {"as many as a picture may have", jpeg(0xC2, 100, 100, {0x22, 0x11, 0x11}, 3, kScans),
       progressive},
      {"stuffed data", stuffed, progressive},
      {"one more", jpeg(0xC2, 100, 100, {0x22, 0x11, 0x11}, 3, kScans + 1), std::nullopt,
       Refusal::kTooMuchWork},
      {"baseline of many scans", jpeg(0xC0, 16, 8, {0x11}, 1, 1000), std::nullopt,
       Refusal::kTooMuchWork},
      // Bytes that look like scans but are a segment's, or come after the end of the picture.
      {"scan markers in a comment",
       oneScan.substr(0, oneScan.size() - 2) + jpegSegment(0xFE, scanMarkers(kScans + 1)) + end,
       progressive},
      {"scan markers after the end", oneScan + scanMarkers(kScans + 1), progressive},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

TEST(PictureMemoryEstimateTest, WebpOfMoreFramesThanAnAnimationNeedsIsRefused) {
  // The canvas twice and its rows, 12000000 bytes. The number of frames is no part of it.
  constexpr uint64_t kAnimation = 1000 * 1000 * 4 * 2 + 1000 * 4 * 1000;
  // Frame chunks count towards the limit even when the flags say the picture is still. With
  // payloads of 17 bytes a chunk takes 8 + 17 + 1 = 26, so skipping the padding byte wrongly would
  // lose the chunks after the first.
  const Case cases[] = {
      {"two frames", webpFrames(2), kAnimation},
      {"as many as an animation may have", webpFrames(kFrames), kAnimation},
      {"one more", webpFrames(kFrames + 1), std::nullopt, Refusal::kTooMuchWork},
      // Each chunk of an odd length is followed by a byte of padding.
      {"frames of odd lengths", webpFrames(kFrames + 1, 17), std::nullopt, Refusal::kTooMuchWork},
      {"frames without the animation flag", webpFrames(kFrames + 1, 16, false), std::nullopt,
       Refusal::kTooMuchWork},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

// The canvas takes 4 bytes a pixel and each frame adds a record, however few pixels it has. The
// canvas reaches the far edge of its frames: one at 100, 50 of 20 x 10 on a 1 x 1 screen makes it
// 120 x 60. An empty canvas is refused.
TEST(PictureMemoryEstimateTest, GifCountsItsFramesAndGrowsItsCanvasToThem) {
  // A hundred thousand one-pixel frames in the far corner of a large screen.
  const std::vector<GifFrame> many(100'000, GifFrame{9999, 9999, 1, 1});
  const std::string animation = gif(100, 100, {{0, 0, 100, 100}, {0, 0, 10, 10}});
  const Case cases[] = {
      {"bomb", gif(10000, 10000, many),
       10000ULL * 10000 * 4 + 100'000 * kFrameRecord + 10000 * 4 * kRows},
      {"two frames", animation, 100 * 100 * 4 + 2 * kFrameRecord + 100 * 4 * 100},
      // Restoring what was under a frame takes a copy of the canvas.
      {"frames to restore", gif(100, 100, {{0, 0, 10, 10}}, 3),
       100 * 100 * 4 * 2 + kFrameRecord + 100 * 4 * 100},
      // A frame outside the screen widens the canvas.
      {"frame past the screen", gif(1, 1, {{100, 50, 20, 10}}),
       120 * 60 * 4 + kFrameRecord + 120 * 4 * 60},
      // Cut inside the second frame's descriptor: the first is what the loader finds.
      {"cut short", animation.substr(0, animation.size() - 20),
       100 * 100 * 4 + kFrameRecord + 100 * 4 * 100},
      {"no frames", gif(5, 5, {}), 5 * 5 * 4 + 5 * 4 * 5},
      {"nothing to draw", gif(0, 0, {}), std::nullopt},
      {"screen cut short", "GIF89a\x10\x00", std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

TEST(PictureMemoryEstimateTest, WebpHoldsItsFrameAndAnAnimationItsCanvas) {
  // The start code stands behind three zero bytes, then come the width and the height. The first
  // 28 bytes of the file end right after the width, which makes the case that is cut short.
  const std::string lossy = webp("VP8 ", std::string("\0\0\0\x9D\x01\x2A", 6) + le(4000, 2) +
                                             le(3000, 2) + std::string(10, '\0'));
  // A still picture is held once, an animation's canvas twice: 10 x 5 gives 10 * 5 * 4 + 10 * 4 *
  // 5 = 400 bytes, while 1000 x 1000 animated gives 12000000.
  const Case cases[] = {
      {"lossy", lossy, 4000ULL * 3000 * 4 + 4000 * 4 * kRows},
      // 14-bit sizes less one.
      {"lossless", webp("VP8L", "\x2F" + le(99 | (199 << 14), 4) + "x"),
       100 * 200 * 4 + 100 * 4 * 200},
      {"animation", webp("VP8X", std::string("\x02\0\0\0", 4) + le(999, 3) + le(999, 3)),
       1000 * 1000 * 4 * 2 + 1000 * 4 * 1000},
      {"still extended", webp("VP8X", std::string("\x10\0\0\0", 4) + le(9, 3) + le(4, 3)),
       10 * 5 * 4 + 10 * 4 * 5},
      {"lossy without its start code", webp("VP8 ", std::string(20, '\0')), std::nullopt},
      {"lossy cut short", lossy.substr(0, 28), std::nullopt},
      {"lossless signature", webp("VP8L", "\x2E" + le(0, 4)), std::nullopt},
      {"unknown chunk", webp("ALPH", "abcd"), std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

// A HEIF or AVIF picture of `width` x `height`: colour planes, then interleaved samples, and
// for a picture coded whole the decoder's own.
constexpr uint64_t heifEstimate(uint64_t width,
                                uint64_t height,
                                uint64_t pixelBytes = 3,
                                uint64_t frames = 3) {
  // With 3 bytes a pixel, 64 x 32 gives 64 * 32 * 3 * 3 + 64 * 3 * 32 = 24576. The 10-bit case
  // with alpha passes 8, for four samples of two bytes.
  return width * height * pixelBytes * frames +
         width * pixelBytes * (height < kRows ? height : kRows);
}

// The same picture made by a grid or an overlay, a tile at a time.
constexpr uint64_t derivedEstimate(uint64_t width, uint64_t height) {
  // Two full frames instead of three, since the decoder's own buffer holds just a tile.
  return heifEstimate(width, height, 3, 2);
}

// `bytes` with the first box of `type` renamed, so that a reader no longer finds it.
std::string withoutBox(std::string bytes, const std::string& type) {
  // The new name is as long as the old one, so sizes and offsets stay valid. `type` has to occur
  // in `bytes`, or replace throws; its first occurrence is the one renamed.
  bytes.replace(bytes.find(type), 4, "skip");
  return bytes;
}

TEST(PictureMemoryEstimateTest, HeifDecodesItsPrimaryPicture) {
  const std::string pixi10 = fullBox("pixi", std::string("\x03\x0A\x0A\x0A", 4));
  // The explicit length keeps the zero byte that ends the name. It differs from the depth map's
  // name in one digit, so a reader has to compare the whole name.
  const std::string alpha = fullBox("auxC", std::string("urn:mpeg:hevc:2015:auxid:1\0", 27));
  const std::string depth = fullBox("auxC", std::string("urn:mpeg:hevc:2015:auxid:2\0", 27));
  const std::string photo = heif(ispe(4032, 3024));
  // Beside the photo, a larger picture that is not its own.
  const std::string sizes = ispe(4032, 3024) + ispe(10000, 10000);
  // Item 1 is the primary picture of 4032 x 3024 and item 2 measures 10000 x 10000. The second
  // counts only when a reference makes it the thumbnail or alpha of the first; the reverse
  // reference changes nothing.
  const std::vector<HeifItem> twoPictures = {{1, "hvc1", {1}}, {2, "hvc1", {2}}};
  // The last rows give box sizes that cannot be followed. A size of 1 means that a 64-bit size
  // comes next, and adding the largest such number to a position would wrap round, so it has to be
  // compared with the bytes left.
  const Case cases[] = {
      {"photo", photo, heifEstimate(4032, 3024)},
      {"another item larger", heif(sizes, twoPictures), heifEstimate(4032, 3024)},
      // The loader may take a thumbnail instead of the picture, or decode the alpha with it.
      {"thumbnail larger than its picture", heif(sizes, twoPictures, iref("thmb", 2, {1})),
       heifEstimate(10000, 10000)},
      {"alpha larger than its picture", heif(sizes, twoPictures, iref("auxl", 2, {1})),
       heifEstimate(10000, 10000)},
      {"thumbnail of another picture", heif(sizes, twoPictures, iref("thmb", 1, {2})),
       heifEstimate(4032, 3024)},
      {"10-bit with alpha", heif(ispe(64, 32) + pixi10 + alpha), heifEstimate(64, 32, 8)},
      {"depth is no alpha", heif(ispe(64, 32) + depth), heifEstimate(64, 32)},
      // A box whose size runs to the end of what holds it.
      {"last box to the end", heif(ispe(8, 8) + be(0, 4) + "free"), heifEstimate(8, 8)},
      {"no primary item", withoutBox(photo, "pitm"), std::nullopt},
      {"primary item without a size", heif(sizes, {{3, "hvc1", {}}, {1, "hvc1", {1}}}),
       std::nullopt},
      {"no ispe", heif(pixi10), std::nullopt},
      {"zero size", heif(ispe(0, 10)), std::nullopt},
      {"ispe cut short", heif(fullBox("ispe", be(10, 4))), std::nullopt},
      {"cut inside meta", photo.substr(0, 60), std::nullopt},
      {"no meta", box("ftyp", "isom") + box("mdat", "x"), std::nullopt},
      {"box shorter than its header", box("ftyp", "heic") + be(4, 4) + "meta", std::nullopt},
      {"box longer than the file", box("ftyp", "heic") + be(1 << 30, 4) + "meta", std::nullopt},
      {"large size past the end",
       box("ftyp", "heic") + be(1, 4) + "meta" + be(kMost, 8) + std::string(8, '\0'), std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

TEST(PictureMemoryEstimateTest, HeifGridOrOverlayIsThePictureItMakes) {
  // The grid's or overlay's own ispe, then the tiles'.
  const auto picture = [](uint32_t width, uint32_t height, const std::string& type,
                          const std::string& data, int method = 1, uint16_t reference = 0,
                          uint32_t beyond = 0) {
    // Item 1 is the grid or overlay and the primary picture. Item 2 is a tile of 512 x 512, which
    // the "dimg" reference lists four times whatever the grid's rows and columns.
    const std::vector<HeifItem> items = {{1, type, {1}}, {2, "hvc1", {2}}};
    const std::string properties = ispe(width, height) + ispe(512, 512);
    const std::string tiles = iref("dimg", 1, std::vector<uint16_t>(4, 2));
    if (method == 1) {
      return heif(properties, items,
                  iloc({{1, 1, 0, static_cast<uint32_t>(data.size()) + beyond, reference}}) +
                      box("idat", data) + tiles);
    }
    // In the file: where the data lands once the meta box is written.
    const auto build = [&](uint32_t offset) {
      return heif(
          properties, items,
          iloc({{1, 0, offset, static_cast<uint32_t>(data.size()) + beyond, reference}}) + tiles,
          data);
    };
    // Built twice: the first pass only measures. An offset takes four bytes whatever its value, so
    // the second file is as long as the first, and the data fills its last bytes.
    return build(static_cast<uint32_t>(build(0).size() - data.size()));
  };
  // 31 * 512 = 15872, so tiles and declared size agree and only the ispe is at odds with them.
  const std::string lying = gridData(31, 31, 15872, 15872);
  // Ten zero bytes come before the overlay's two-byte width and height.
  const std::string overlay = std::string(10, '\0') + be(3000, 2) + be(2000, 2);
  // Each side is the largest of three: the ispe, the size in the grid's data, and tiles times 512.
  // A phone's 8064 x 6048 becomes 16 * 512 = 8192 by 12 * 512 = 6144; 100000 x 10 in one tile
  // becomes 100000 x 512.
  const Case cases[] = {
      // A grid of 512 x 512 tiles whose ispe says 64 x 64.
      {"grid larger than its ispe", picture(64, 64, "grid", lying), derivedEstimate(15872, 15872)},
      {"grid in the file", picture(64, 64, "grid", lying, 0), derivedEstimate(15872, 15872)},
      // A phone's 48 MP photo, in 16 x 12 tiles.
      {"grid of a phone's photo", picture(8064, 6048, "grid", gridData(12, 16, 8064, 6048)),
       derivedEstimate(8192, 6144)},
      {"grid smaller than its ispe", picture(3000, 2000, "grid", gridData(1, 1, 100, 100)),
       derivedEstimate(3000, 2000)},
      {"grid smaller than its tiles", picture(64, 64, "grid", gridData(2, 3, 100, 100)),
       derivedEstimate(1536, 1024)},
      {"grid of 32-bit sizes", picture(64, 64, "grid", gridData(1, 1, 100000, 10)),
       derivedEstimate(100000, 512)},
      {"overlay", picture(64, 64, "iovl", overlay), derivedEstimate(3000, 2000)},
      {"overlay in the file", picture(64, 64, "iovl", overlay, 0), derivedEstimate(3000, 2000)},
      {"grid without its data", withoutBox(picture(64, 64, "grid", lying), "iloc"), std::nullopt},
      {"grid data past the end of idat", picture(64, 64, "grid", lying, 1, 0, 1), std::nullopt},
      {"grid data past the end of the file", picture(64, 64, "grid", lying, 0, 0, 1), std::nullopt},
      {"grid data cut short", picture(64, 64, "grid", lying.substr(0, 5)), std::nullopt},
      {"grid in another file", picture(64, 64, "grid", lying, 0, 1), std::nullopt},
      {"grid of another version", picture(64, 64, "grid", '\x01' + lying.substr(1)), std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

TEST(PictureMemoryEstimateTest, TiffHoldsAStripOrARowOfTiles) {
  // 1000 x 800 pixels of three 8-bit samples, in strips of 16 rows.
  const std::vector<TiffEntry> strips = {
      {256, 3, 1, 1000}, {257, 3, 1, 800}, {258, 3, 1, 8}, {277, 3, 1, 3}, {278, 4, 1, 16}};
  // Four 16-bit samples: the bits-per-sample values are stored after the directory.
  const uint64_t afterDirectory = 8 + 2 + 4 * 12 + 4;
  // The strip or row of tiles that is decoded at once is added to the rows. Tiles of 256 cover a
  // width of 1000 with four, so 1024 * 256 bytes are held. Where bits and samples are not given, a
  // pixel is expected to count one byte.
  const Case cases[] = {
      {"strips", tiff(true, false, strips), 1000 * 16 * 3 + 1000 * 3 * 800},
      // No RowsPerStrip: one strip is the whole picture.
      {"one strip, values elsewhere",
       tiff(false, false,
            {{256, 4, 1, 1000}, {257, 4, 1, 800}, {258, 3, 4, afterDirectory}, {277, 3, 1, 4}},
            be(16, 2) + be(16, 2) + be(16, 2) + be(16, 2)),
       1000 * 800 * 8 + 1000 * 8 * 800},
      {"bigtiff tiles",
       tiff(true, true,
            {{256, 16, 1, 1000}, {257, 16, 1, 1000}, {322, 3, 1, 256}, {323, 3, 1, 256}}),
       1024 * 256 + 1000 * 1000},
      {"sizes past every sum", tiff(true, true, {{256, 16, 1, kMost / 2}, {257, 16, 1, kMost / 2}}),
       kMost},
      // Rounded up to whole bytes without wrapping round to none.
      {"bits past every sum",
       tiff(true, true, {{256, 16, 1, 8}, {257, 16, 1, 8}, {258, 16, 1, kMost}}), kMost},
      {"no width", tiff(true, false, {{257, 3, 1, 800}}), std::nullopt},
      {"zero samples", tiff(true, false, {{256, 3, 1, 8}, {257, 3, 1, 8}, {277, 3, 1, 0}}),
       std::nullopt},
      {"directory past the end", "II" + le(42, 2) + le(1000, 4), std::nullopt},
      {"entries past the end", "II" + le(42, 2) + le(8, 4) + le(500, 2) + std::string(24, '\0'),
       std::nullopt},
      {"not a version", "II" + le(41, 2) + le(8, 4), std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

TEST(PictureMemoryEstimateTest, BmpIsReadWhole) {
  // The 12-byte header stores width and height in two bytes each, where the 40-byte one uses four.
  std::string os2 =
      "BM" + std::string(12, '\0') + le(12, 4) + le(100, 2) + le(50, 2) + std::string(8, '\0');
  // The sign of the height only gives the order of the rows, so both orders cost the same.
  // INT32_MIN has no positive counterpart in 32 bits, so its 2147483648 rows have to be worked out
  // in a wider type.
  const Case cases[] = {
      {"bottom up", bmp(4000, 3000), 4000ULL * 3000 * 3 + 4000 * 3 * kRows},
      {"top down", bmp(4000, -3000), 4000ULL * 3000 * 3 + 4000 * 3 * kRows},
      {"os/2", os2, 100 * 50 * 3 + 100 * 3 * 50},
      {"most negative height", bmp(10, INT32_MIN), 10ULL * 2147483648ULL * 3 + 10 * 3 * kRows},
      {"negative width", bmp(-10, 10), std::nullopt},
      {"cut short", bmp(10, 10).substr(0, 20), std::nullopt},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

// Bytes that match no known format give kUnknownFormat, whereas a known format with a bad header
// gives kUnreadableHeader. RIFF alone is not enough: the name behind its length has to be WEBP.
TEST(PictureMemoryEstimateTest, RefusesWhatIsNoPictureItReads) {
  const Case cases[] = {
      {"empty", "", std::nullopt, Refusal::kUnknownFormat},
      {"text", "hello, world", std::nullopt, Refusal::kUnknownFormat},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt, Refusal::kUnknownFormat},
      {"riff without webp", "RIFF" + le(4, 4) + "WAVE", std::nullopt, Refusal::kUnknownFormat},
  };
  for (const Case& c : cases) {
    expectCase(c);
  }
}

}  // namespace
}  // namespace brindlecove
