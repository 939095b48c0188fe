#pragma once

#include "platform/ImageDecoder.h"
#include "platform/VideoFrames.h"

namespace brindlecove {

// The decode worker's process around its decoders, apart from main so that a test's worker
// lives exactly as the real one does.
class DecoderProcess {
 public:
  // Closes every descriptor but the socket to the agent: the first thing the worker does,
  // before any library opens one.
  static void keepOnlyTheChannel();

  // Reads the options the agent started it with (--memory-bytes=N, --idle-seconds=N), warms
  // the decoders up, locks the process down and serves the agent; the exit status. Nothing is
  // read from the agent unless the lockdown held.
  static int serve(int argc, char** argv, const ImageDecoder& pictures, const VideoFrames& videos);
};

}  // namespace brindlecove
