/*
 * Answers decode requests over a socket, one after another in a single loop. Each request is a
 * fixed header, followed by picture bytes for a thumbnail or accompanied by a descriptor for a
 * video, and gets exactly one answer unless the loop ends. Nothing carries over between requests;
 * the loop's return value is the process's exit status.
 */
#include "agent/decoder/DecodeServer.h"

#include <sys/uio.h>

#include <optional>
#include <utility>
#include <vector>

namespace brindlecove {

using namespace decode_wire;

namespace {

// No picture the agent sends is larger: its scanner reads far less, and the browser's
// messages are at most 64 MiB.
constexpr uint64_t kLargestPicture = uint64_t{1} << 30;

}  // namespace

DecodeServer::DecodeServer(int socket,
                           const ImageDecoder& pictures,
                           const VideoFrames& videos,
                           std::chrono::seconds idle)
    : channel_(socket), pictures_(pictures), videos_(videos), idle_(idle) {}

int DecodeServer::run() const {
  for (;;) {
    // The deadline is set anew for each request, so time spent decoding does not count as idle.
    if (!channel_.waitReadable(std::chrono::steady_clock::now() + idle_)) {
      return kIdleExitStatus;
    }
    RequestHeader request;
    UniqueFd video;
    // The header is read as raw bytes, so both ends must share its exact layout.
    auto received = channel_.receive(
        std::span(reinterpret_cast<uint8_t*>(&request), sizeof(request)), std::nullopt, &video);
    if (!received) {
      return received.error() == DecodeChannel::Failure::closed ? 0 : 1;
    }
    std::optional<DecodedImage> image;
    std::optional<double> seconds;
    bool failed = false;
    // Only VideoMiss::failed is reported as a failure; another miss leaves everything unset and
    // the default answer goes out.
    const auto take = [&failed](auto read, auto& into) {
      if (read) {
        into = std::move(*read);
      } else {
        failed = read.error() == VideoMiss::failed;
      }
    };
    switch (request.kind) {
      case RequestKind::thumbnail: {
        // Checked before the vector is sized, so a request cannot demand more than 1,073,741,824
        // bytes.
        if (request.payloadBytes > kLargestPicture) {
          return 1;
        }
        std::vector<uint8_t> bytes(request.payloadBytes);
        if (!channel_.receive(bytes, std::nullopt)) {
          return 1;
        }
        image = pictures_.thumbnail(bytes, request.edge);
        break;
      }
      case RequestKind::duration:
        if (video) {
          take(videos_.duration(video.get()), seconds);
        }
        break;
      case RequestKind::frame:
        if (video) {
          take(videos_.frame(video.get(), request.seconds, request.edge), image);
        }
        break;
      default:
        return 1;
    }
    AnswerHeader answer;
    if (image) {
      answer.kind = AnswerKind::image;
      answer.width = image->width;
      answer.height = image->height;
      answer.payloadBytes = image->rgb.size();
    } else if (seconds) {
      answer.kind = AnswerKind::duration;
      answer.seconds = *seconds;
    } else if (failed) {
      answer.kind = AnswerKind::failed;
    }
    // The second part must be as long as payloadBytes says; without an image it is empty.
    const iovec parts[] = {{&answer, sizeof(answer)},
                           {image ? image->rgb.data() : nullptr, image ? image->rgb.size() : 0}};
    if (!channel_.send(parts, -1, std::nullopt)) {
      return 1;
    }
  }
}

}  // namespace brindlecove
