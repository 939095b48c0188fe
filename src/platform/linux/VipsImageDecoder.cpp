#include "platform/linux/VipsImageDecoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include <vips/vips.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/pictures/PictureMemoryEstimate.h"
#include "platform/linux/OpenCvPictures.h"

namespace brindlecove {

const int64_t VipsImageDecoder::defaultMaxPixels = BRINDLECOVE_PICTURE_PIXEL_CAP;
const uint64_t VipsImageDecoder::defaultMaxMemoryBytes = BRINDLECOVE_PICTURE_MEMORY_CAP;

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using VipsSourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

// The loaders of the formats the agent reads; anything else libvips could open (SVG, PDF,
// matrix files...) is refused.
constexpr std::array<std::string_view, 6> kAllowedLoaders = {
    "VipsForeignLoadJpegSource", "VipsForeignLoadPngSource",  "VipsForeignLoadNsgifSource",
    "VipsForeignLoadTiffSource", "VipsForeignLoadHeifSource", "VipsForeignLoadWebpSource"};

// The bytes of a BMP header that hold its size.
constexpr std::size_t kBmpHeaderBytes = 26;

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libvips is started once per process; its own settings are fixed here.
bool vipsStarted() {
  static const bool started = [] {
    if (VIPS_INIT("brindlecove-agent") != 0) {
      return false;
    }
    // Untrusted loaders (ImageMagick, PDF, ...) must never see files from outside.
    vips_block_untrusted_set(TRUE);
    // Each picture is seen once: caching operations only holds memory.
    vips_cache_set_max(0);
    // With worker threads a read error of a damaged picture can be lost, and the half that
    // was read comes back as a whole thumbnail; one thread reports it every time.
    vips_concurrency_set(1);
    // Damaged pictures are common on a disk and are refused, not reported.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      ignoreLog, nullptr);
    return true;
  }();
  return started;
}

// Replaces `image` with what `step` makes of it; false (and `image` kept) on failure.
template <typename Step>
bool apply(VipsImagePtr& image, Step step) {
  VipsImage* out = nullptr;
  if (step(image.get(), &out) != 0) {
    return false;
  }
  image.reset(out);
  return true;
}

// 8-bit RGB without alpha: transparency is laid on white, as a viewer shows it.
std::optional<DecodedImage> toRgb(VipsImagePtr image) {
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB &&
      !apply(image, [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
      })) {
    return std::nullopt;
  }
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const bool flattened = apply(image, [white](VipsImage* in, VipsImage** out) {
      return vips_flatten(in, out, "background", white, nullptr);
    });
    vips_area_unref(VIPS_AREA(white));
    if (!flattened) {
      return std::nullopt;
    }
  }
  if (vips_image_get_bands(image.get()) == 1 && !apply(image, [](VipsImage* in, VipsImage** out) {
        std::array<VipsImage*, 3> grey = {in, in, in};
        return vips_bandjoin(grey.data(), out, 3, nullptr);
      })) {
    return std::nullopt;
  }
  if (vips_image_get_bands(image.get()) > 3 && !apply(image, [](VipsImage* in, VipsImage** out) {
        return vips_extract_band(in, out, 0, "n", 3, nullptr);
      })) {
    return std::nullopt;
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR &&
      !apply(image,
             [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); })) {
    return std::nullopt;
  }
  if (vips_image_get_bands(image.get()) != 3) {
    return std::nullopt;
  }
  std::size_t size = 0;
  void* pixels = vips_image_write_to_memory(image.get(), &size);
  if (pixels == nullptr) {
    return std::nullopt;
  }
  DecodedImage decoded{vips_image_get_width(image.get()), vips_image_get_height(image.get()), {}};
  const auto* bytes = static_cast<const uint8_t*>(pixels);
  decoded.rgb.assign(bytes, bytes + size);
  g_free(pixels);
  if (decoded.rgb.size() != static_cast<std::size_t>(decoded.width) * decoded.height * 3) {
    return std::nullopt;
  }
  return decoded;
}

std::optional<DecodedImage> thumbnailOf(VipsSource* source, int maxSide, int64_t maxPixels) {
  const char* loader = vips_foreign_find_load_source(source);
  if (loader == nullptr ||
      std::find(kAllowedLoaders.begin(), kAllowedLoaders.end(), loader) == kAllowedLoaders.end()) {
    return std::nullopt;
  }
  // Opening is lazy: only the header is read, so a bomb is refused before it is decoded.
  VipsImagePtr header(
      vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) {
    return std::nullopt;
  }
  const int64_t pixels =
      int64_t{vips_image_get_width(header.get())} * vips_image_get_height(header.get());
  if (pixels <= 0 || pixels > maxPixels) {
    return std::nullopt;
  }
  header.reset();
  VipsImage* thumbnail = nullptr;
  // The thumbnail passes its own fail_on to no loader but the file one: the option string
  // reaches them all.
  if (vips_thumbnail_source(source, &thumbnail, maxSide, "height", maxSide, "size", VIPS_SIZE_DOWN,
                            "option_string", "fail_on=truncated", nullptr) != 0) {
    return std::nullopt;
  }
  return toRgb(VipsImagePtr(thumbnail));
}

std::optional<DecodedImage> thumbnailOrClear(VipsSource* source, int maxSide, int64_t maxPixels) {
  auto decoded = thumbnailOf(source, maxSide, maxPixels);
  if (!decoded) {
    vips_error_clear();
  }
  return decoded;
}

bool isBmp(std::span<const uint8_t> head) {
  return head.size() >= 2 && head[0] == 'B' && head[1] == 'M';
}

// Width times height from a BMP's header; none when the header cannot say.
std::optional<int64_t> bmpPixels(std::span<const uint8_t> head) {
  if (head.size() < kBmpHeaderBytes) {
    return std::nullopt;
  }
  const auto little = [&](std::size_t at, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      value |= uint32_t{head[at + i]} << (8 * i);
    }
    return value;
  };
  if (little(14, 4) == 12) {  // the old OS/2 header: 16-bit sizes
    return int64_t{little(18, 2)} * little(20, 2);
  }
  const auto width = static_cast<int32_t>(little(18, 4));
  const auto height = static_cast<int32_t>(little(22, 4));  // negative: rows top down
  return std::abs(int64_t{width}) * std::abs(int64_t{height});
}

std::optional<DecodedImage> decodeBmp(std::span<const uint8_t> bytes, int maxSide) {
  try {
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<uint8_t*>(bytes.data()));
    cv::Mat bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (bgr.empty()) {
      return std::nullopt;
    }
    return fittedRgb(std::move(bgr), maxSide);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<DecodedImage> bmpThumbnail(std::span<const uint8_t> bytes,
                                         int maxSide,
                                         int64_t maxPixels) {
  const auto pixels = bmpPixels(bytes);
  if (!pixels || *pixels <= 0 || *pixels > maxPixels) {
    return std::nullopt;
  }
  return decodeBmp(bytes, maxSide);
}

}  // namespace

VipsImageDecoder::VipsImageDecoder(int64_t maxPixels, uint64_t maxMemoryBytes)
    : maxPixels_(maxPixels), maxMemoryBytes_(maxMemoryBytes) {}

std::optional<DecodedImage> VipsImageDecoder::thumbnail(std::span<const uint8_t> bytes,
                                                        int maxSide) const {
  if (maxSide <= 0 || bytes.empty() || !vipsStarted()) {
    return std::nullopt;
  }
  // A bomb is refused from its header, before a loader holds its memory.
  const auto memory = PictureMemoryEstimate::of(bytes);
  if (!memory || *memory > maxMemoryBytes_) {
    return std::nullopt;
  }
  if (isBmp(bytes)) {
    return bmpThumbnail(bytes, maxSide, maxPixels_);
  }
  const VipsSourcePtr source(vips_source_new_from_memory(bytes.data(), bytes.size()));
  if (!source) {
    vips_error_clear();
    return std::nullopt;
  }
  return thumbnailOrClear(source.get(), maxSide, maxPixels_);
}

}  // namespace brindlecove
