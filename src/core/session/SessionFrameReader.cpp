#include "core/session/SessionFrameReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace brindlecove {

std::optional<std::string> SessionFrameReader::next() {
  const auto frame = nextView();
  return frame ? std::optional<std::string>(*frame) : std::nullopt;
}

std::optional<std::string_view> SessionFrameReader::nextView() {
  while (!ended_) {
    const std::size_t newline = pending_.find('\n', scanned_);
    if (newline != std::string::npos) {
      if (newline - begin_ > longestFrame_) {
        break;
      }
      const std::string_view frame = std::string_view(pending_).substr(begin_, newline - begin_);
      begin_ = scanned_ = newline + 1;
      return frame;
    }
    if (pending_.size() - begin_ > longestFrame_) {
      break;
    }
    // Frames handed out are dropped only now, when room is needed, so that a burst of frames
    // costs no moving of the bytes behind each one.
    pending_.erase(0, begin_);
    begin_ = 0;
    scanned_ = pending_.size();
    if (!fill()) {
      break;
    }
  }
  ended_ = true;
  pending_.clear();
  begin_ = scanned_ = 0;
  return std::nullopt;
}

bool SessionFrameReader::fill() {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::size_t had = pending_.size();
  // All the room the buffer already has (within the limit), so that a large frame is taken in
  // a few reads rather than the writer and this reader taking turns a chunk at a time.
  const std::size_t room =
      std::max(kChunk, std::min(pending_.capacity(), longestFrame_ + kChunk) - had);
  ssize_t got = 0;
  pending_.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
    do {
      got = ::recv(socket_, data + had, room, 0);
    } while (got < 0 && errno == EINTR);
    return had + static_cast<std::size_t>(got > 0 ? got : 0);
  });
  return got > 0;
}

}  // namespace brindlecove
