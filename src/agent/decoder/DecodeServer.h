#pragma once

#include <chrono>

#include "platform/ImageDecoder.h"
#include "platform/VideoFrames.h"
#include "platform/linux/DecodeChannel.h"

namespace brindlecove {

// The worker's side of the wire: reads one request at a time from the agent, decodes it with
// the decoders given and answers with the thumbnail, duration or frame, or with none, or that
// a video's decode failed.
class DecodeServer {
 public:
  DecodeServer(int socket,
               const ImageDecoder& pictures,
               const VideoFrames& videos,
               std::chrono::seconds idle);

  // Serves until the agent closes its end (status 0), nothing is asked for `idle`
  // (decode_wire::kIdleExitStatus) or the agent's request makes no sense (status 1).
  int run() const;

 private:
  const DecodeChannel channel_;
  const ImageDecoder& pictures_;
  const VideoFrames& videos_;
  const std::chrono::seconds idle_;
};

}  // namespace brindlecove
