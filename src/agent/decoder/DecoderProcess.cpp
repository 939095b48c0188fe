/*
 * Starts the decode worker: reads its options, warms up the decoders, enters the sandbox and only
 * then serves requests. The order matters, because after the lockdown libraries can no longer load
 * new files.
 */
#include "agent/decoder/DecoderProcess.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "agent/decoder/DecodeServer.h"
#include "agent/decoder/DecoderSandbox.h"
#include "agent/decoder/DecoderWarmUp.h"
#include "platform/linux/DecodeChannel.h"

namespace brindlecove {

namespace {

// The number after `name` in `argument` ("--name=N"), or `fallback`.
uint64_t option(std::string_view argument, std::string_view name, uint64_t fallback) {
  if (!argument.starts_with(name)) {
    return fallback;
  }
  uint64_t value = 0;
  const auto digits = argument.substr(name.size());
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be a number: "--idle-seconds=45" gives 45, while "45s", an empty value or
  // one too large for 64 bits gives the fallback.
  return parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size() ? value : fallback;
}

}  // namespace

void DecoderProcess::keepOnlyTheChannel() {
  ::syscall(SYS_close_range, decode_wire::kChannelDescriptor + 1, ~0U, 0);
}

int DecoderProcess::serve(int argc,
                          char** argv,
                          const ImageDecoder& pictures,
                          const VideoFrames& videos) {
  DecoderSandbox::Settings settings;
  uint64_t idleSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    // The current value is the fallback, so unrelated arguments change nothing and the last valid
    // one wins.
    settings.memoryBytes = option(argv[i], "--memory-bytes=", settings.memoryBytes);
    idleSeconds = option(argv[i], "--idle-seconds=", idleSeconds);
  }
  warmUp(pictures);
  if (!DecoderSandbox::enter(settings)) {
    return 1;
  }
  return DecodeServer(decode_wire::kChannelDescriptor, pictures, videos,
                      std::chrono::seconds(idleSeconds))
      .run();
}

}  // namespace brindlecove
