#include "core/UnixSocket.h"

#include <sys/uio.h>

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

bool UnixSocket::writeFrame(int socket, std::string_view frame) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(frame.data()), frame.size()}, {&newline, 1}};
  iovec* next = parts;
  std::size_t count = 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

}  // namespace brindlecove
