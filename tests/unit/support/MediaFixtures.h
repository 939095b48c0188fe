#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/DecodedImage.h"
#include "support/ChildProcess.h"

// Pictures and videos made at test time with Debian's vips and ffmpeg commands.
namespace brindlecove::testing {

inline constexpr char kFfmpeg[] = "/usr/bin/ffmpeg";
inline constexpr char kVips[] = "/usr/bin/vips";

// Runs a command (no shell); whether it exited with status 0.
inline bool runTool(std::vector<std::string> arguments) {
  ChildProcess child(arguments);
  const int status = child.wait();
  return child.pid() > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ffmpeg with its chatter off, overwriting its output.
inline bool runFfmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {kFfmpeg, "-hide_banner", "-loglevel", "error", "-y"});
  return runTool(std::move(arguments));
}

// One picture from a lavfi filter description.
inline bool makePicture(const std::string& filter, const std::filesystem::path& out) {
  return runFfmpeg({"-f", "lavfi", "-i", filter, "-frames:v", "1", out.string()});
}

using Rgb = std::array<int, 3>;

inline Rgb pixelAt(const DecodedImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

// Whether each channel is within `tolerance` of the expected colour (lossy codecs).
inline bool near(const Rgb& actual, const Rgb& expected, int tolerance = 48) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::abs(actual[i] - expected[i]) > tolerance) {
      return false;
    }
  }
  return true;
}

inline constexpr Rgb kRed = {255, 0, 0};
inline constexpr Rgb kBlue = {0, 0, 255};
inline constexpr Rgb kWhite = {255, 255, 255};

// The largest resident size this process has had, in KiB.
inline long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace brindlecove::testing
