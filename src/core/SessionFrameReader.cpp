#include "core/SessionFrameReader.h"

#include <sys/socket.h>

#include <cerrno>

namespace brindlecove {

std::optional<std::string> SessionFrameReader::next() {
  while (!ended_) {
    const std::size_t newline = pending_.find('\n', scanned_);
    if (newline != std::string::npos) {
      if (newline > longestFrame_) {
        break;
      }
      std::string frame = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      scanned_ = 0;
      return frame;
    }
    scanned_ = pending_.size();
    if (pending_.size() > longestFrame_ || !fill()) {
      break;
    }
  }
  ended_ = true;
  pending_.clear();
  return std::nullopt;
}

bool SessionFrameReader::fill() {
  constexpr std::size_t kChunk = 16 * 1024;
  const std::size_t had = pending_.size();
  pending_.resize(had + kChunk);
  for (;;) {
    const ssize_t got = ::recv(socket_, pending_.data() + had, kChunk, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    pending_.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    return got > 0;
  }
}

}  // namespace brindlecove
