#include "platform/linux/FfmpegVideoFrames.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/UniqueFd.h"
#include "platform/linux/VipsImageDecoder.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace testing;

// Grey frames that brighten by this much per second, so a frame tells its moment.
constexpr double kLevelsPerSecond = 25;

// A grey video of `seconds` whose brightness follows its clock.
bool makeClockVideo(const std::filesystem::path& out,
                    double seconds,
                    const std::string& size = "64x48",
                    std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {
      "-f",
      "lavfi",
      "-i",
      "color=black:s=" + size + ":r=25:d=" + std::to_string(seconds) + ",format=gray,geq=lum='T*" +
          std::to_string(kLevelsPerSecond) + "'",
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
  EXPECT_EQ(frames.frame(opened(video).get(), 12, 224), std::nullopt);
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
    EXPECT_EQ(frames.duration(opened(dir / name).get()), std::nullopt);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 0.5, 224), std::nullopt);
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
  EXPECT_EQ(frames.frame(opened(truncated).get(), 7.5, 224), std::nullopt);
  EXPECT_EQ(frames.frame(opened(whole).get(), 0.5, 0), std::nullopt);
  EXPECT_EQ(frames.frame(opened(whole).get(), std::nan(""), 224), std::nullopt);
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
    EXPECT_EQ(frames.duration(opened(dir / name).get()), std::nullopt);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 0.5, 224), std::nullopt);
  }
  std::vector<char> events(4096);
  EXPECT_LT(::read(watch.get(), events.data(), events.size()), 0) << "a named file was opened";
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
  EXPECT_EQ(FfmpegVideoFrames(64 * 48 - 1).duration(opened(dir / "small.mkv").get()), std::nullopt);
}

}  // namespace
}  // namespace brindlecove
