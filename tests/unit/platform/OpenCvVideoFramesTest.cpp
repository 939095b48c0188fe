/*
 * Makes videos with ffmpeg, opens them as descriptors and checks the length and the frames that
 * OpenCvVideoFrames reads from them. Most are clock videos: makeClockVideo turns time into
 * brightness, and momentOf turns a frame's brightness back into time, so a test can tell which
 * frame it was given. Where opened() is called inside an argument list, the temporary UniqueFd
 * lives until the whole expression ends, which keeps the descriptor open during the call.
 */
#include "platform/linux/OpenCvVideoFrames.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "core/base/UniqueFd.h"
#include "platform/linux/VipsImageDecoder.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace testing;

// FFmpeg reports every damaged fixture on standard error unless told not to before its
// first use; the agent sets the same at start.
const bool kFfmpegQuiet = ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0) == 0;

// Grey frames that brighten by this much per second, so a frame tells its moment.
constexpr double kLevelsPerSecond = 25;

// A grey video of `seconds` whose brightness follows its clock.
bool makeClockVideo(const std::filesystem::path& out,
                    double seconds,
                    const std::string& size = "64x48",
                    std::vector<std::string> extra = {}) {
  // The level passes 255 after 10.2 seconds (255 / 25), so a longer clock video could no longer
  // tell its later moments.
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
  // The output path goes last because ffmpeg applies options to the file named after them.
  arguments.push_back(out.string());
  return runFfmpeg(arguments);
}

// The moment a clock video's frame shows.
double momentOf(const DecodedImage& frame) {
  // A level of 150 in the middle of the frame reads as 6 seconds.
  return pixelAt(frame, frame.width / 2, frame.height / 2)[0] / kLevelsPerSecond;
}

// The video opened as the scan pass opens it.
UniqueFd opened(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would block, and the pipe.mp4 case
  // would hang. A path that cannot be opened gives -1, which callers here pass on unchecked.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

TEST(OpenCvVideoFramesTest, TakesTheFrameAtThreeQuartersOfASecond) {
  TempDir dir;
  const auto video = dir / "short.mp4";
  ASSERT_TRUE(makeClockVideo(video, 1.5));
  const OpenCvVideoFrames frames;
  const auto duration = frames.duration(opened(video).get());
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 1.5, 0.05);
  const auto frame = frames.frame(opened(video).get(), 0.75, 224);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 48);
  // Half a second is 12.5 grey levels, which leaves room for coding loss. The first frame, at
  // moment 0, would still be 0.75 off and fail.
  EXPECT_NEAR(momentOf(*frame), 0.75, 0.5);
}

TEST(OpenCvVideoFramesTest, TakesEightFramesAcrossAnEightSecondVideo) {
  TempDir dir;
  const auto video = dir / "long.mp4";
  ASSERT_TRUE(makeClockVideo(video, 8));
  const OpenCvVideoFrames frames;
  const auto duration = frames.duration(opened(video).get());
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 8, 0.05);
  for (int i = 0; i < 8; ++i) {
    // Spreads the moments from 5% to 95% of the length. For 8 seconds, i = 0 gives 0.4 and i = 7
    // gives 7.6, about 1.03 apart, so a neighbour's frame falls outside the tolerance.
    const double at = *duration * (0.05 + 0.9 * i / 7);
    SCOPED_TRACE(at);
    const auto frame = frames.frame(opened(video).get(), at, 224);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NEAR(momentOf(*frame), at, 0.5);
  }
  // A moment past the end gives no frame, rather than the last one.
  EXPECT_EQ(frames.frame(opened(video).get(), 12, 224), std::nullopt);
}

TEST(OpenCvVideoFramesTest, FitsTheFrameWithinTheSide) {
  TempDir dir;
  const auto video = dir / "wide.mp4";
  ASSERT_TRUE(makeClockVideo(video, 1, "320x180"));
  const auto frame = OpenCvVideoFrames().frame(opened(video).get(), 0.5, 64);
  ASSERT_TRUE(frame.has_value());
  // The longer side shrinks from 320 to 64, a factor of 0.2, and 180 becomes 36. The 64x48 frames
  // above stay as they are under a limit of 224, so frames are not enlarged.
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 36);
  // Three bytes a pixel with no padding between rows.
  EXPECT_EQ(frame->rgb.size(), 64u * 36 * 3);
}

TEST(OpenCvVideoFramesTest, TurnsFramesAsThePlayerShowsThem) {
  TempDir dir;
  const auto plain = dir / "plain.mp4";
  // Red on the left, blue on the right.
  ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=red:s=32x32:r=25:d=1,pad=64:32:0:0:blue",
                         "-c:v", "mpeg4", "-q:v", "2", plain.string()}));
  for (const int rotate : {90, 180, 270}) {
    SCOPED_TRACE(rotate);
    const auto turned = dir / ("turned" + std::to_string(rotate) + ".mp4");
    // Copies the stream and sets only the rotation tag, so the stored pixels stay unturned and the
    // reader has to apply the turn itself.
    ASSERT_TRUE(runFfmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
                           "rotate=" + std::to_string(rotate), turned.string()}));
    // ffmpeg, like a player, applies the rotation when it decodes.
    const auto shown = dir / ("shown" + std::to_string(rotate) + ".png");
    ASSERT_TRUE(runFfmpeg({"-i", turned.string(), "-frames:v", "1", shown.string()}));
    const auto frame = OpenCvVideoFrames().frame(opened(turned).get(), 0.5, 64);
    ASSERT_TRUE(frame.has_value());
    const std::string shownBytes = readFile(shown);
    const auto reference = VipsImageDecoder().thumbnail(
        std::span(reinterpret_cast<const uint8_t*>(shownBytes.data()), shownBytes.size()), 64);
    ASSERT_TRUE(reference.has_value());
    ASSERT_EQ(frame->width, reference->width);
    ASSERT_EQ(frame->height, reference->height);
    // The two points lie near opposite corners, so one falls in the red half and the other in the
    // blue half after any of these turns. A turn the wrong way would swap them.
    for (const auto& [x, y] : {std::pair{2, 2}, std::pair{frame->width - 3, frame->height - 3}}) {
      EXPECT_TRUE(near(pixelAt(*frame, x, y), pixelAt(*reference, x, y)));
    }
  }
}

TEST(OpenCvVideoFramesTest, GivesNothingForWhatIsNoVideo) {
  TempDir dir;
  std::string noise(64 * 1024, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) {
    // Computed rather than random, so each run reads the same bytes.
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  writeFile(dir / "corrupt.mp4", noise);
  writeFile(dir / "empty.mp4", "");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.mp4");
  const OpenCvVideoFrames frames;
  // The last name is never created, so it covers a descriptor of -1.
  for (const char* name : {"corrupt.mp4", "empty.mp4", "pipe.mp4", "folder.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(frames.duration(opened(dir / name).get()), std::nullopt);
    EXPECT_EQ(frames.frame(opened(dir / name).get(), 0.5, 224), std::nullopt);
  }
}

TEST(OpenCvVideoFramesTest, ReadsTheOpenFileWhateverIsNowAtItsPath) {
  TempDir dir;
  const auto video = dir / "video.mp4";
  ASSERT_TRUE(makeClockVideo(video, 8));
  ASSERT_TRUE(makeClockVideo(dir / "other.mp4", 2));
  const UniqueFd fd = opened(video);
  // Another video renamed over it, then the name unlinked: the open file is still read.
  std::filesystem::rename(dir / "other.mp4", video);
  const OpenCvVideoFrames frames;
  const auto duration = frames.duration(fd.get());
  ASSERT_TRUE(duration.has_value());
  // The video now at the path lasts 2 seconds, so a reader that went back to the path would fail
  // here.
  EXPECT_NEAR(*duration, 8, 0.05);
  std::filesystem::remove(video);
  // Moment 6 exists only in the first video, and by now the path leads to nothing.
  const auto frame = frames.frame(fd.get(), 6, 224);
  ASSERT_TRUE(frame.has_value());
  EXPECT_NEAR(momentOf(*frame), 6, 0.5);
}

TEST(OpenCvVideoFramesTest, TakesNoFrameATruncatedVideoOnlyClaims) {
  TempDir dir;
  const auto whole = dir / "whole.mp4";
  // The faststart flag puts the index at the front, so the half file still describes all 8 seconds
  // while the later frames are gone.
  ASSERT_TRUE(makeClockVideo(whole, 8, "64x48", {"-movflags", "+faststart"}));
  const std::string bytes = readFile(whole);
  const auto truncated = dir / "truncated.mp4";
  writeFile(truncated, bytes.substr(0, bytes.size() / 2));
  const OpenCvVideoFrames frames;
  const auto early = frames.frame(opened(truncated).get(), 0.5, 224);
  ASSERT_TRUE(early.has_value());
  EXPECT_NEAR(momentOf(*early), 0.5, 0.5);
  EXPECT_EQ(frames.frame(opened(truncated).get(), 7.5, 224), std::nullopt);
  // A side of 0 and a moment that is not a number give no frame, even from a whole video.
  EXPECT_EQ(frames.frame(opened(whole).get(), 0.5, 0), std::nullopt);
  EXPECT_EQ(frames.frame(opened(whole).get(), std::nan(""), 224), std::nullopt);
}

}  // namespace
}  // namespace brindlecove
