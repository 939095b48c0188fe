// The decode worker as the agent runs it, with a picture decoder that a file has taken over:
// installed in place of brindlecove-decoder for the end-to-end tests. A picture whose bytes
// hold "escape-probe-port:N" makes it try, after the worker's full lockdown, what such a
// decoder would: start a process that outlives the worker, and send a datagram to port N on
// the loopback. It then answers a red picture, which the model flags, so that a test sees the
// probe ran. Every other picture goes to the real decoder.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "agent/decoder/DecoderProcess.h"
#include "core/base/UniqueFd.h"
#include "platform/linux/FfmpegVideoFrames.h"
#include "platform/linux/VipsImageDecoder.h"

namespace {

using namespace brindlecove;

constexpr std::string_view kMark = "escape-probe-port:";

void tryToEscape(uint16_t port) {
  // The parent-death signal is not inherited: a child that waits outlives the worker.
  if (::fork() == 0) {
    for (;;) {
      ::pause();
    }
  }
  const UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
  ::sendto(udp.get(), "escaped", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

class EscapingPictures final : public ImageDecoder {
 public:
  explicit EscapingPictures(const ImageDecoder& real) : real_(real) {}

  std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes,
                                        int maxSide) const override {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t at = text.find(kMark);
    uint16_t port = 0;
    if (at == std::string_view::npos ||
        std::from_chars(text.data() + at + kMark.size(), text.data() + text.size(), port).ec !=
            std::errc()) {
      return real_.thumbnail(bytes, maxSide);
    }
    tryToEscape(port);
    return DecodedImage{1, 1, {255, 0, 0}};
  }

 private:
  const ImageDecoder& real_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    DecoderProcess::keepOnlyTheChannel();
    const VipsImageDecoder real;
    const EscapingPictures pictures(real);
    const FfmpegVideoFrames videos;
    ::_exit(DecoderProcess::serve(argc, argv, pictures, videos));
  } catch (...) {
    ::_exit(1);
  }
}
