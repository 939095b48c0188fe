#include "platform/linux/VipsImageDecoder.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pictures/PictureMemoryEstimate.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace testing;

// 200 x 100: the left half red, the right half blue.
constexpr char kHalves[] = "color=red:s=100x100,pad=200:100:0:0:blue";

std::vector<uint8_t> bytesOf(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  return {text.begin(), text.end()};
}

// Red on the left and blue on the right, the longer side fitted to `maxSide`.
void expectHalves(const std::optional<DecodedImage>& image, int maxSide) {
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, maxSide);
  EXPECT_EQ(image->height, maxSide / 2);
  ASSERT_EQ(image->rgb.size(), static_cast<std::size_t>(image->width) * image->height * 3);
  EXPECT_TRUE(near(pixelAt(*image, 2, image->height / 2), kRed));
  EXPECT_TRUE(near(pixelAt(*image, image->width - 3, image->height / 2), kBlue));
}

// An APP1 segment holding only an EXIF orientation, inserted after the JPEG's start marker.
std::string withExifOrientation(const std::string& jpeg, uint8_t orientation) {
  const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) +           // big endian, IFD at 8
                           std::string("\0\x01", 2) +                    // one entry
                           std::string("\x01\x12\0\x03\0\0\0\x01", 8) +  // orientation, SHORT, 1
                           std::string("\0", 1) + static_cast<char>(orientation) +
                           std::string("\0\0", 2) + std::string("\0\0\0\0", 4);  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = payload.size() + 2;
  const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                              static_cast<char>(length & 0xFF) + payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

struct Format {
  const char* extension;
  // Made from the PNG with vips; else with ffmpeg.
  bool withVips;

  friend void PrintTo(const Format& format, std::ostream* out) { *out << format.extension; }
};

class VipsImageDecoderFormatTest : public ::testing::TestWithParam<Format> {};

TEST_P(VipsImageDecoderFormatTest, DecodesFromMemory) {
  TempDir dir;
  const auto source = dir / "source.png";
  ASSERT_TRUE(makePicture(kHalves, source));
  const auto picture = dir / (std::string("picture.") + GetParam().extension);
  const bool made = GetParam().withVips
                        ? runTool({kVips, "copy", source.string(), picture.string()})
                        : runFfmpeg({"-i", source.string(), picture.string()});
  const std::string extension = GetParam().extension;
  if (!made && (extension == "heic" || extension == "heif")) {
    GTEST_SKIP() << "this libheif cannot encode HEVC, so no HEIC fixture can be made";
  }
  ASSERT_TRUE(made);

  const VipsImageDecoder decoder;
  expectHalves(decoder.thumbnail(bytesOf(picture), 64), 64);
  // Small pictures are never enlarged.
  const auto whole = decoder.thumbnail(bytesOf(picture), 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->width, 200);
  EXPECT_EQ(whole->height, 100);
}

INSTANTIATE_TEST_SUITE_P(Formats,
                         VipsImageDecoderFormatTest,
                         ::testing::Values(Format{"jpg", true},
                                           Format{"jpeg", true},
                                           Format{"png", true},
                                           Format{"bmp", false},
                                           Format{"gif", false},
                                           Format{"tif", true},
                                           Format{"tiff", true},
                                           Format{"webp", true},
                                           Format{"heic", true},
                                           Format{"heif", true}),
                         [](const auto& info) { return std::string(info.param.extension); });

TEST(VipsImageDecoderTest, TurnsAJpegUprightByItsExifOrientation) {
  TempDir dir;
  ASSERT_TRUE(makePicture(kHalves, dir / "plain.jpg"));
  // 6: the stored picture must be turned a quarter clockwise, so its left half goes on top.
  writeFile(dir / "turned.jpg", withExifOrientation(readFile(dir / "plain.jpg"), 6));
  const auto image = VipsImageDecoder().thumbnail(bytesOf(dir / "turned.jpg"), 64);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 32);
  EXPECT_EQ(image->height, 64);
  EXPECT_TRUE(near(pixelAt(*image, 16, 2), kRed));
  EXPECT_TRUE(near(pixelAt(*image, 16, 61), kBlue));
}

TEST(VipsImageDecoderTest, LaysTransparencyOnWhite) {
  TempDir dir;
  const auto picture = dir / "alpha.png";
  ASSERT_TRUE(makePicture("color=c=black@0.0:s=100x100,format=rgba,pad=200:100:0:0:blue", picture));
  const auto image = VipsImageDecoder().thumbnail(bytesOf(picture), 200);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->rgb.size(), 200u * 100 * 3);
  EXPECT_TRUE(near(pixelAt(*image, 10, 50), kWhite, 2));
  EXPECT_TRUE(near(pixelAt(*image, 190, 50), kBlue, 2));
}

TEST(VipsImageDecoderTest, GivesGreyPicturesAsRgb) {
  TempDir dir;
  ASSERT_TRUE(makePicture("color=c=gray:s=40x20,format=gray", dir / "grey.png"));
  const auto image = VipsImageDecoder().thumbnail(bytesOf(dir / "grey.png"), 40);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->rgb.size(), 40u * 20 * 3);
  const Rgb grey = pixelAt(*image, 5, 5);
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
}

TEST(VipsImageDecoderTest, RefusesWhatIsNoWholePicture) {
  TempDir dir;
  ASSERT_TRUE(makePicture(kHalves, dir / "whole.jpg"));
  ASSERT_TRUE(makePicture(kHalves, dir / "whole.png"));
  const std::string jpeg = readFile(dir / "whole.jpg");
  const std::string png = readFile(dir / "whole.png");
  writeFile(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
  writeFile(dir / "truncated.png", png.substr(0, png.size() / 2));
  writeFile(dir / "text.jpg", "not a picture at all");
  writeFile(dir / "empty.png", "");
  writeFile(dir / "bmp-header-only.bmp", "BM");
  // libvips could draw this, but only the agent's picture formats are read.
  writeFile(dir / "drawing.svg",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
            R"(<rect width="10" height="10" fill="red"/></svg>)");

  const VipsImageDecoder decoder;
  for (const char* name : {"truncated.jpg", "truncated.png", "text.jpg", "empty.png",
                           "bmp-header-only.bmp", "drawing.svg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decoder.thumbnail(bytesOf(dir / name), 64), std::nullopt);
  }
  EXPECT_EQ(decoder.thumbnail(bytesOf(dir / "whole.jpg"), 0), std::nullopt);
}

TEST(VipsImageDecoderTest, RefusesPicturesAboveThePixelCap) {
  TempDir dir;
  for (const char* name : {"square.png", "square.bmp", "square.jpg"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(makePicture("color=red:s=100x100", dir / name));
    EXPECT_TRUE(VipsImageDecoder(100 * 100).thumbnail(bytesOf(dir / name), 64).has_value());
    EXPECT_EQ(VipsImageDecoder(100 * 100 - 1).thumbnail(bytesOf(dir / name), 64), std::nullopt);
  }
}

TEST(VipsImageDecoderTest, RefusesPicturesAboveTheMemoryCap) {
  TempDir dir;
  ASSERT_TRUE(makePicture(kHalves, dir / "plain.png"));
  for (const char* name :
       {"interlaced.png[interlace]", "progressive.jpg[interlace]", "plain.gif"}) {
    SCOPED_TRACE(name);
    const std::string target = name;
    const auto picture = dir / target.substr(0, target.find('['));
    ASSERT_TRUE(runTool({kVips, "copy", (dir / "plain.png").string(), (dir / name).string()}));
    const std::vector<uint8_t> bytes = bytesOf(picture);
    const auto memory = PictureMemoryEstimate::of(bytes);
    ASSERT_TRUE(memory.has_value());
    const VipsImageDecoder enough(VipsImageDecoder::defaultMaxPixels, *memory);
    const VipsImageDecoder tooLittle(VipsImageDecoder::defaultMaxPixels, *memory - 1);
    expectHalves(enough.thumbnail(bytes, 64), 64);
    EXPECT_EQ(tooLittle.thumbnail(bytes, 64), std::nullopt);
  }
}

TEST(VipsImageDecoderTest, RefusesADecompressionBombFromItsHeader) {
  TempDir dir;
  const auto bomb = dir / "bomb.png";
  // 900 million black pixels in well under a megabyte.
  ASSERT_TRUE(runTool({kVips, "black", bomb.string(), "30000", "30000"}));
  ASSERT_LT(std::filesystem::file_size(bomb), 4u << 20);

  const long before = peakResidentKiB();
  EXPECT_EQ(VipsImageDecoder().thumbnail(bytesOf(bomb), 224), std::nullopt);
  // Decoded, its pixels alone would take 900 MB.
  EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
}

}  // namespace
}  // namespace brindlecove
