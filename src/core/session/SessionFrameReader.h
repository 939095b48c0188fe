#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecove {

// Splits what arrives on a session socket into newline-delimited frames. It reads in chunks
// but holds at most one frame's limit plus one chunk, whatever the peer sends.
class SessionFrameReader {
 public:
  SessionFrameReader(int socket, std::size_t longestFrame)
      : socket_(socket), longestFrame_(longestFrame) {}

  // The next frame without its newline. None once the connection has ended: end of stream, a
  // read error or timeout, or more than `longestFrame` bytes without a newline.
  std::optional<std::string> next();
  // The same, uncopied: the frame stays valid until the next call.
  std::optional<std::string_view> nextView();

 private:
  bool fill();

  const int socket_;
  const std::size_t longestFrame_;
  std::string pending_;
  // Where the bytes not yet handed out begin in `pending_`, and how far from there on it is
  // known to hold no newline.
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace brindlecove
