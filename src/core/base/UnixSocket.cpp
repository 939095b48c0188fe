#include "core/base/UnixSocket.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brindlecove {

std::optional<UnixSocketAddress> UnixSocket::address(std::string_view path) {
  if (path.empty() || path.size() > kLongestPath || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  UnixSocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  result.length = sizeof(result.address);
  return result;
}

namespace {

// Sends `frame` and a newline from byte `from` on; the bytes out in all, `from` included.
// Without waiting (`flags` holding MSG_DONTWAIT) it stops where the socket is full; none when
// a send fails. A peer that has gone never raises SIGPIPE.
std::optional<std::size_t> sendFrame(int socket,
                                     std::string_view frame,
                                     std::size_t from,
                                     int flags) {
  char newline = '\n';
  const std::size_t total = frame.size() + 1;
  while (from < total) {
    iovec parts[2] = {{const_cast<char*>(frame.data()) + std::min(from, frame.size()),
                       frame.size() - std::min(from, frame.size())},
                      {&newline, 1}};
    msghdr message{};
    message.msg_iov = from < frame.size() ? parts : parts + 1;
    message.msg_iovlen = from < frame.size() ? 2 : 1;
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) != 0) {
      break;
    }
    if (sent <= 0) {
      return std::nullopt;
    }
    from += static_cast<std::size_t>(sent);
  }
  return from;
}

}  // namespace

bool UnixSocket::writeFrame(int socket, std::string_view frame, std::size_t from) {
  return sendFrame(socket, frame, from, 0).has_value();
}

std::optional<std::size_t> UnixSocket::writeFrameNow(int socket,
                                                     std::string_view frame,
                                                     std::size_t from) {
  return sendFrame(socket, frame, from, MSG_DONTWAIT);
}

}  // namespace brindlecove
