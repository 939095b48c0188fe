#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace brindlecove {

// A Unix-domain socket address and the length to pass with it.
struct UnixSocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The two socket utilities both ends of the session channel share.
class UnixSocket final {
 public:
  // The longest path, in bytes, that both ends accept; the shorter of the systems' limits.
  static constexpr std::size_t kLongestPath = 103;

  // None for a path longer than kLongestPath, an empty path (which would name an abstract
  // socket) or one with a NUL byte.
  static std::optional<UnixSocketAddress> address(std::string_view path);

  // Writes `frame` and a newline until every byte is out, from byte `from` of the two on.
  // False as soon as a write fails; a peer that has gone never raises SIGPIPE.
  static bool writeFrame(int socket, std::string_view frame, std::size_t from = 0);

  // The same without waiting: writes what the socket takes now and returns how far the frame
  // and its newline are out (`from` included); none when a write fails.
  static std::optional<std::size_t> writeFrameNow(int socket,
                                                  std::string_view frame,
                                                  std::size_t from = 0);
};

}  // namespace brindlecove
