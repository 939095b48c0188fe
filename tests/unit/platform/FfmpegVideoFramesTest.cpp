#include "platform/linux/FfmpegVideoFrames.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/UniqueFd.h"
#include "core/pictures/VideoMoments.h"
#include "platform/linux/VipsImageDecoder.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace testing;

constexpr std::unexpected kMissing(VideoMiss::missing);

// Grey frames that brighten by this much per second, so a frame tells its moment.
constexpr double kLevelsPerSecond = 25;

// A grey video of `seconds` at `rate` frames a second whose brightness follows its clock.
bool makeClockVideo(const std::filesystem::path& out,
                    double seconds,
                    const std::string& size = "64x48",
                    std::vector<std::string> extra = {},
                    int rate = 25) {
  std::vector<std::string> arguments = {
      "-f",
      "lavfi",
      "-i",
      "color=black:s=" + size + ":r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
          ",format=gray,geq=lum='T*" + std::to_string(kLevelsPerSecond) + "'",
      "-c:v",
      "mpeg4",
      "-q:v",
      "2",
      "-pix_fmt",
      "yuv420p"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(out.string());
  return runFfmpeg(arguments);
}

// `name`.mp4 and `name`.mkv: the video of the lavfi `filter` in `codec`, with `seconds` of
// silence.
bool makeVideoWithSound(const std::filesystem::path& name,
                        const std::string& filter,
                        const std::string& codec,
                        int seconds) {
  const std::string mp4 = name.string() + ".mp4";
  return runFfmpeg({"-f", "lavfi", "-i", filter, "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
                    "-t", std::to_string(seconds), "-c:v", codec, "-c:a", "aac", mp4}) &&
         runFfmpeg({"-i", mp4, "-c", "copy", name.string() + ".mkv"});
}

// The moment a clock video's frame shows.
double momentOf(const DecodedImage& frame) {
  return pixelAt(frame, frame.width / 2, frame.height / 2)[0] / kLevelsPerSecond;
}

// The video opened as the scan pass opens it.
UniqueFd opened(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

TEST(FfmpegVideoFramesTest, TakesTheFrameAtThreeQuartersOfASecond) {
  TempDir dir;
  const auto video = dir / "short.mp4";
  ASSERT_TRUE(makeClockVideo(video, 1.5));
  const FfmpegVideoFrames frames;
  const auto duration = frames.duration(opened(video).get());
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 1.5, 0.05);
  const auto frame = frames.frame(opened(video).get(), 0.75, 224);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 48);
  EXPECT_NEAR(momentOf(*frame), 0.75, 0.5);
}

TEST(FfmpegVideoFramesTest, TakesEightFramesAcrossAnEightSecondVideo) {
  TempDir dir;
  const auto video = dir / "long.mp4";
  ASSERT_TRUE(makeClockVideo(video, 8));
  const FfmpegVideoFrames frames;
  const auto duration = frames.duration(opened(video).get());
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 8, 0.05);
  for (int i = 0; i < 8; ++i) {
    const double at = *duration * (0.05 + 0.9 * i / 7);
    SCOPED_TRACE(at);
    const auto frame = frames.frame(opened(video).get(), at, 224);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NEAR(momentOf(*frame), at, 0.5);
  }
  EXPECT_EQ(frames.frame(opened(video).get(), 12, 224), kMissing);
}

// A slideshow: frames a whole second apart, so that each moment has the frame before it and
// the one after it to choose from, and often only one of them within half a second.
TEST(FfmpegVideoFramesTest, TakesTheNearerFrameOnEitherSideOfEachMoment) {
  TempDir dir;
  const auto video = dir / "slideshow.mp4";
  ASSERT_TRUE(makeClockVideo(video, 10, "32x16", {}, 1));
  const FfmpegVideoFrames frames;
  // The eight moments of a ten-second video, and the frame each one gets (the later one when
  // both are as near; the last frame is at 9 s, on screen until 10 s).
  const struct {
    double moment;
    double frame;
  } cases[] = {{0.5, 1},   {1.786, 2}, {3.071, 3}, {4.357, 4}, {5.643, 6},
               {6.929, 7}, {8.214, 8}, {9.5, 9},   {9.8, 9},   {10.45, 9}};
  for (const auto& [moment, expected] : cases) {
    SCOPED_TRACE(moment);
    const auto frame = frames.frame(opened(video).get(), moment, 224);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NEAR(momentOf(*frame), expected, 0.1);
  }
  EXPECT_EQ(frames.frame(opened(video).get(), 10.55, 224), kMissing);
}

// One picture shown for the whole of a video with sound, as phones and editors export a still:
// its one frame is on screen at every moment the scan pass samples.
TEST(FfmpegVideoFramesTest, AStillIsTakenAtEveryMomentItIsOnScreen) {
  TempDir dir;
  ASSERT_TRUE(makeVideoWithSound(dir / "still", "color=red:s=64x48:r=1/30:d=30", "libx264", 30));
  const FfmpegVideoFrames frames;
  for (const char* name : {"still.mp4", "still.mkv"}) {
    SCOPED_TRACE(name);
    const auto duration = frames.duration(opened(dir / name).get());
    ASSERT_TRUE(duration.has_value());
    EXPECT_NEAR(*duration, 30, 0.2);
    const auto moments = VideoMoments::seconds(*duration, 8);
    ASSERT_EQ(moments.size(), 8u);
    for (const double at : moments) {
      SCOPED_TRACE(at);
      const auto frame = frames.frame(opened(dir / name).get(), at, 224);
      ASSERT_TRUE(frame.has_value());
      EXPECT_TRUE(near(pixelAt(*frame, 32, 24), kRed));
    }
  }
}

// Each container of the scanner's video extensions, with a codec commonly found in it.
TEST(FfmpegVideoFramesTest, ReadsTheContainerOfEachVideoExtension) {
  TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> codec;
  } cases[] = {
      {"mpeg4.mov", {}},
      {"h264.m4v", {"-c:v", "libx264", "-bf", "2"}},
      {"h264.mkv", {"-c:v", "libx264", "-bf", "2"}},
      {"vp8.webm", {"-c:v", "libvpx", "-b:v", "1M"}},
      {"mpeg4.avi", {}},
  };
  const FfmpegVideoFrames frames;
  for (const auto& [name, codec] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(makeClockVideo(dir / name, 4, "64x48", codec));
    const auto duration = frames.duration(opened(dir / name).get());
    ASSERT_TRUE(duration.has_value());
    EXPECT_NEAR(*duration, 4, 0.1);
    for (const double at : {0.2, 2.0, 3.8}) {
      SCOPED_TRACE(at);
      const auto frame = frames.frame(opened(dir / name).get(), at, 224);
      ASSERT_TRUE(frame.has_value());
      EXPECT_NEAR(momentOf(*frame), at, 0.5);
    }
  }
}

TEST(FfmpegVideoFramesTest, FitsTheFrameWithinTheSide) {
  TempDir dir;
  const auto video = dir / "wide.mp4";
  ASSERT_TRUE(makeClockVideo(video, 1, "320x180"));
  const auto frame = FfmpegVideoFrames().frame(opened(video).get(), 0.5, 64);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 36);
  EXPECT_EQ(frame->rgb.size(), 64u * 36 * 3);
}

TEST(FfmpegVideoFramesTest, TurnsFramesAsThePlayerShowsThem) {
  TempDir dir;
  const auto plain = dir / "plain.mp4";
  // Red on the left, blue on the right.
  ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=red:s=32x32:r=25:d=1,pad=64:32:0:0:blue",
                         "-c:v", "mpeg4", "-q:v", "2", plain.string()}));
  for (const int rotate : {90, 180, 270}) {
    SCOPED_TRACE(rotate);
    const auto turned = dir / ("turned" + std::to_string(rotate) + ".mp4");
    ASSERT_TRUE(runFfmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
                           "rotate=" + std::to_string(rotate), turned.string()}));
    // ffmpeg, like a player, applies the rotation when it decodes.
    const auto shown = dir / ("shown" + std::to_string(rotate) + ".png");
    ASSERT_TRUE(runFfmpeg({"-i", turned.string(), "-frames:v", "1", shown.string()}));
    const auto frame = FfmpegVideoFrames().frame(opened(turned).get(), 0.5, 64);
    ASSERT_TRUE(frame.has_value());
    const std::string shownBytes = readFile(shown);
    const auto reference = VipsImageDecoder().thumbnail(
        std::span(reinterpret_cast<const uint8_t*>(shownBytes.data()), shownBytes.size()), 64);
    ASSERT_TRUE(reference.has_value());
    ASSERT_EQ(frame->width, reference->width);
    ASSERT_EQ(frame->height, reference->height);
    for (const auto& [x, y] : {std::pair{2, 2}, std::pair{frame->width - 3, frame->height - 3}}) {
      EXPECT_TRUE(near(pixelAt(*frame, x, y), pixelAt(*reference, x, y)));
    }
  }
}

// The MP4 `bytes` with the display matrix of its one track (the nine 32-bit values of its
// tkhd box, big-endian) replaced by `matrix`; empty when no such box is found.
std::string withTrackMatrix(std::string bytes, const std::array<int32_t, 9>& matrix) {
  const auto type = bytes.find("tkhd");
  if (type == std::string::npos || type + 4 >= bytes.size()) {
    return {};
  }
  // After the version and flags, the times, track id and duration (longer in version 1), then
  // eight reserved bytes, layer, group, volume and two more reserved.
  const std::size_t at = type + 4 + 4 + (bytes[type + 4] == 1 ? 32 : 20) + 8 + 8;
  if (at + 36 > bytes.size()) {
    return {};
  }
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    const auto value = static_cast<uint32_t>(matrix[i]);
    for (std::size_t byte = 0; byte < 4; ++byte) {
      bytes[at + i * 4 + byte] = static_cast<char>(value >> (24 - 8 * byte));
    }
  }
  return bytes;
}

// Display matrices that mirror, made as a phone or an editor writes them into the track
// header: the frame comes out as a player shows it, told by which corner is on top.
TEST(FfmpegVideoFramesTest, MirrorsFramesAsThePlayerShowsThem) {
  TempDir dir;
  const auto plain = dir / "plain.mp4";
  // Red, blue on top; green, white below.
  ASSERT_TRUE(runFfmpeg(
      {"-f", "lavfi", "-i",
       "color=red:s=16x8:r=25:d=1[a];color=blue:s=16x8:r=25:d=1[b];color=lime:s=16x8:r=25:d=1[c];"
       "color=white:s=16x8:r=25:d=1[d];[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack",
       "-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p", plain.string()}));
  const std::string bytes = readFile(plain);
  constexpr int32_t kOne = 0x10000;      // 16.16
  constexpr int32_t kW = 0x40000000;     // 2.30
  constexpr int32_t kWidth = 32 * kOne;  // translations that keep the frame in place
  constexpr int32_t kHeight = 16 * kOne;
  constexpr Rgb kGreen = {0, 255, 0};
  const struct {
    const char* name;
    std::array<int32_t, 9> matrix;
    int width;
    int height;
    Rgb topLeft;
    Rgb topRight;
  } cases[] = {
      {"mirrored", {-kOne, 0, 0, 0, kOne, 0, kWidth, 0, kW}, 32, 16, kBlue, kRed},
      {"upside down", {kOne, 0, 0, 0, -kOne, 0, 0, kHeight, kW}, 32, 16, kGreen, kWhite},
      // Mirrored across the diagonal: a quarter turn and a mirror at once.
      {"transposed", {0, kOne, 0, kOne, 0, 0, 0, 0, kW}, 16, 32, kRed, kGreen},
  };
  const FfmpegVideoFrames frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto video = dir / (std::string(c.name) + ".mp4");
    const std::string rewritten = withTrackMatrix(bytes, c.matrix);
    ASSERT_FALSE(rewritten.empty());
    writeFile(video, rewritten);
    const auto frame = frames.frame(opened(video).get(), 0.5, 64);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->width, c.width);
    ASSERT_EQ(frame->height, c.height);
    EXPECT_TRUE(near(pixelAt(*frame, 2, 2), c.topLeft));
    EXPECT_TRUE(near(pixelAt(*frame, frame->width - 3, 2), c.topRight));
  }
}

TEST(FfmpegVideoFramesTest, GivesNothingForWhatIsNoVideo) {
  TempDir dir;
  std::string noise(64 * 1024, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) {
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  writeFile(dir / "corrupt.mp4", noise);
  writeFile(dir / "empty.mp4", "");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.mp4");
  const FfmpegVideoFrames frames;
  for (const char* name : {"corrupt.mp4", "empty.mp4", "pipe.mp4", "folder.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(frames.duration(opened(dir / name).get()), kMissing);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 0.5, 224), kMissing);
  }
}

TEST(FfmpegVideoFramesTest, ReadsTheOpenFileWhateverIsNowAtItsPath) {
  TempDir dir;
  const auto video = dir / "video.mp4";
  ASSERT_TRUE(makeClockVideo(video, 8));
  ASSERT_TRUE(makeClockVideo(dir / "other.mp4", 2));
  const UniqueFd fd = opened(video);
  // Another video renamed over it, then the name unlinked: the open file is still read.
  std::filesystem::rename(dir / "other.mp4", video);
  const FfmpegVideoFrames frames;
  const auto duration = frames.duration(fd.get());
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 8, 0.05);
  std::filesystem::remove(video);
  const auto frame = frames.frame(fd.get(), 6, 224);
  ASSERT_TRUE(frame.has_value());
  EXPECT_NEAR(momentOf(*frame), 6, 0.5);
}

TEST(FfmpegVideoFramesTest, TakesNoFrameATruncatedVideoOnlyClaims) {
  TempDir dir;
  const auto whole = dir / "whole.mp4";
  ASSERT_TRUE(makeClockVideo(whole, 8, "64x48", {"-movflags", "+faststart"}));
  const std::string bytes = readFile(whole);
  const auto truncated = dir / "truncated.mp4";
  writeFile(truncated, bytes.substr(0, bytes.size() / 2));
  const FfmpegVideoFrames frames;
  const auto early = frames.frame(opened(truncated).get(), 0.5, 224);
  ASSERT_TRUE(early.has_value());
  EXPECT_NEAR(momentOf(*early), 0.5, 0.5);
  EXPECT_EQ(frames.frame(opened(truncated).get(), 7.5, 224), kMissing);
  EXPECT_EQ(frames.frame(opened(whole).get(), 0.5, 0), kMissing);
  EXPECT_EQ(frames.frame(opened(whole).get(), std::nan(""), 224), kMissing);
}

// Files that name other files, or are of a format outside the scanner's video containers,
// saved under a video's name: none is read, and nothing they name is opened.
TEST(FfmpegVideoFramesTest, OpensNothingAFileNamesAndReadsNoOtherFormat) {
  TempDir dir;
  std::filesystem::create_directory(dir / "outside");
  const auto named = dir / "outside" / "named.mp4";
  ASSERT_TRUE(makeClockVideo(named, 2));
  const auto segment = dir / "outside" / "segment.ts";
  ASSERT_TRUE(makeClockVideo(segment, 2));
  const UniqueFd namedFd = opened(named);
  ASSERT_TRUE(namedFd.valid());
  ASSERT_TRUE(makeClockVideo(dir / "stream.mp4.ts", 2));
  std::filesystem::rename(dir / "stream.mp4.ts", dir / "stream.mp4");
  ASSERT_TRUE(makePicture("color=red:s=64x48", dir / "picture.png"));
  std::filesystem::rename(dir / "picture.png", dir / "picture.mp4");
  writeFile(dir / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" +
                                      segment.string() + "\n#EXT-X-ENDLIST\n");
  // A name in a script is taken beside the script: read through /proc/self/fd, a bare
  // number names one of the reader's own descriptors.
  writeFile(dir / "script.mp4", "ffconcat version 1.0\nfile '" + std::to_string(namedFd.get()) +
                                    "'\nfile '" + named.string() + "'\n");
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), (dir / "outside").c_str(), IN_OPEN | IN_ACCESS), 0);

  const FfmpegVideoFrames frames;
  for (const char* name : {"playlist.mp4", "script.mp4", "stream.mp4", "picture.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(frames.duration(opened(dir / name).get()), kMissing);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 0.5, 224), kMissing);
  }
  std::vector<char> events(4096);
  EXPECT_LT(::read(watch.get(), events.data(), events.size()), 0) << "a named file was opened";
}

// The file's length, not its video stream's: a two-second video with ten seconds of sound
// lasts ten seconds in each container, and the moments past its last frame find none.
TEST(FfmpegVideoFramesTest, TheLengthIsTheFilesWhateverTheVideoStreams) {
  TempDir dir;
  ASSERT_TRUE(makeVideoWithSound(dir / "sound", "color=black:s=32x16:r=25:d=2", "mpeg4", 10));
  const FfmpegVideoFrames frames;
  for (const char* name : {"sound.mp4", "sound.mkv"}) {
    SCOPED_TRACE(name);
    const auto duration = frames.duration(opened(dir / name).get());
    ASSERT_TRUE(duration.has_value());
    // Matroska counts the sound encoder's priming too.
    EXPECT_NEAR(*duration, 10, 0.2);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 5, 224), kMissing);
  }
}

// A Matroska video of three PNG frames of `size`.
bool makePngVideo(const std::filesystem::path& out, const std::string& size) {
  return runFfmpeg({"-f", "lavfi", "-i", "color=black:s=" + size + ":r=1", "-frames:v", "3", "-c:v",
                    "png", "-pix_fmt", "rgb24", out.string()});
}

TEST(FfmpegVideoFramesTest, RefusesFramesLargerThanTheCap) {
  TempDir dir;
  ASSERT_TRUE(makePngVideo(dir / "small.mkv", "64x48"));
  ASSERT_TRUE(makePngVideo(dir / "large.mkv", "640x480"));
  // The large video's header made to claim 64x48 (Matroska's PixelWidth and PixelHeight).
  std::string bytes = readFile(dir / "large.mkv");
  for (const auto& [from, to] :
       {std::pair{std::string("\xB0\x82\x02\x80", 4), std::string("\xB0\x82\x00\x40", 4)},
        std::pair{std::string("\xBA\x82\x01\xE0", 4), std::string("\xBA\x82\x00\x30", 4)}}) {
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
  }
  writeFile(dir / "understated.mkv", bytes);
  const struct {
    const char* name;
    int64_t maxPixels;
    bool read;
  } cases[] = {
      {"small.mkv", 64 * 48, true},
      {"small.mkv", 64 * 48 - 1, false},
      {"understated.mkv", 640 * 480, true},
      // Refused by the decoder once it sees the frame's real size.
      {"understated.mkv", 64 * 48, false},
  };
  for (const auto& [name, maxPixels, read] : cases) {
    SCOPED_TRACE(std::string(name) + " " + std::to_string(maxPixels));
    const FfmpegVideoFrames frames(maxPixels);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 1, 224).has_value(), read);
  }
  EXPECT_EQ(FfmpegVideoFrames(64 * 48 - 1).duration(opened(dir / "small.mkv").get()), kMissing);
}

}  // namespace
}  // namespace brindlecove
