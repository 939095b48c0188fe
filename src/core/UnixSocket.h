#pragma once

#include <sys/socket.h>
#include <sys/un.h>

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

  // Writes `frame` and a newline until every byte is out. False as soon as a write fails; a
  // peer that has gone never raises SIGPIPE.
  static bool writeFrame(int socket, std::string_view frame);
};

}  // namespace brindlecove
