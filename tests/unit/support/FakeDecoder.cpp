// A stand-in for the decode worker that speaks its wire and misbehaves as told: the bytes of
// a picture name what it does, so that the agent's checks of what comes back can be tested.
// Durations are 5 s; a frame asked at 20 s ran out of memory, one at 30 s is not there, one at
// 50 s crashes the worker, one at 100 s or later never comes.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/DecodeChannel.h"

namespace {

using namespace brindlecove;
using namespace brindlecove::decode_wire;

bool answer(const DecodeChannel& channel, AnswerHeader header, std::size_t sentBytes) {
  std::vector<uint8_t> rgb(sentBytes, 0x80);
  const iovec parts[] = {{&header, sizeof(header)}, {rgb.data(), rgb.size()}};
  return channel.send(parts, -1, std::nullopt).has_value();
}

AnswerHeader image(int width, int height) {
  AnswerHeader header;
  header.kind = AnswerKind::image;
  header.width = width;
  header.height = height;
  header.payloadBytes = static_cast<uint64_t>(width) * height * 3;
  return header;
}

}  // namespace

int main() {
  const DecodeChannel channel(kChannelDescriptor);
  for (;;) {
    RequestHeader request;
    UniqueFd video;
    if (!channel.receive(std::span(reinterpret_cast<uint8_t*>(&request), sizeof(request)),
                         std::nullopt, &video)) {
      return 0;
    }
    std::string told(request.payloadBytes, '\0');
    if (!channel.receive(std::span(reinterpret_cast<uint8_t*>(told.data()), told.size()),
                         std::nullopt)) {
      return 1;
    }
    if (request.kind == RequestKind::duration) {
      AnswerHeader header;
      header.kind = AnswerKind::duration;
      header.seconds = 5;
      answer(channel, header, 0);
    } else if (request.kind == RequestKind::frame) {
      if (request.seconds >= 100) {
        ::pause();
      }
      if (request.seconds >= 50) {
        std::abort();
      }
      AnswerHeader header = image(2, 2);
      if (request.seconds == 20 || request.seconds == 30) {
        header = AnswerHeader{};
        header.kind = request.seconds == 20 ? AnswerKind::failed : AnswerKind::none;
      }
      answer(channel, header, header.payloadBytes);
    } else if (told == "ok") {
      answer(channel, image(2, 2), 12);
    } else if (told == "crash") {
      std::abort();
    } else if (told == "hang") {
      ::pause();
    } else if (told == "idle") {
      return kIdleExitStatus;
    } else if (told == "wider than asked") {
      answer(channel, image(request.edge + 1, 1), static_cast<std::size_t>(request.edge + 1) * 3);
    } else if (told == "empty image") {
      answer(channel, image(0, 0), 0);
    } else if (told == "wrong byte count") {
      AnswerHeader header = image(2, 2);
      header.payloadBytes = 11;
      answer(channel, header, 11);
    } else if (told == "duration for a picture") {
      AnswerHeader header;
      header.kind = AnswerKind::duration;
      header.seconds = 1;
      answer(channel, header, 0);
    } else if (told == "failed for a picture") {
      AnswerHeader header;
      header.kind = AnswerKind::failed;
      answer(channel, header, 0);
    } else if (told == "unknown kind") {
      AnswerHeader header;
      header.kind = static_cast<AnswerKind>(9);
      answer(channel, header, 0);
    } else if (told == "half an image") {
      const AnswerHeader header = image(2, 2);
      const iovec parts[] = {{const_cast<AnswerHeader*>(&header), sizeof(header)}};
      channel.send(parts, -1, std::nullopt);
      return 0;
    } else {
      answer(channel, AnswerHeader{}, 0);
    }
  }
}
