// Decodes one picture thumbnail or one video frame through the agent's decoders and exits,
// so that bench/media_decode_vs_tools.py can time it as a whole process beside the vips and
// ffmpeg commands doing the same job.
//
//   media_decode_timer picture FILE MAX_SIDE
//   media_decode_timer frame FILE SECONDS MAX_SIDE
//   media_decode_timer start        (loads the same libraries and decodes nothing)
//
// Prints the decoded size; exits 1 when nothing was decoded, 2 on a usage error.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/FileRead.h"
#include "core/base/UniqueFd.h"

#include "platform/linux/FfmpegVideoFrames.h"
#include "platform/linux/VipsImageDecoder.h"

int main(int argc, char** argv) {
  using namespace brindlecove;
  const std::string mode = argc > 1 ? argv[1] : "";
  std::optional<DecodedImage> image;
  if (mode == "start" && argc == 2) {
    return 0;
  }
  if (mode == "picture" && argc == 4) {
    // Read whole, then decoded from memory, as the scan pass does.
    const auto bytes = readWholeFile(argv[2]);
    const std::vector<uint8_t> picture =
        bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
    image = VipsImageDecoder().thumbnail(picture, std::atoi(argv[3]));
  } else if (mode == "frame" && argc == 5) {
    const UniqueFd video(::open(argv[2], O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto frame = FfmpegVideoFrames().frame(video.get(), std::atof(argv[3]), std::atoi(argv[4]));
    if (frame) {
      image = std::move(*frame);
    }
  } else {
    std::fprintf(stderr,
                 "usage: media_decode_timer picture FILE MAX_SIDE\n"
                 "       media_decode_timer frame FILE SECONDS MAX_SIDE\n"
                 "       media_decode_timer start\n");
    return 2;
  }
  if (!image) {
    return 1;
  }
  std::printf("%dx%d\n", image->width, image->height);
  return 0;
}
