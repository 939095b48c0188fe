#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/session/SessionFrameReader.h"
#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"

namespace brindlecove::testing {

// A bare peer of a session socket, for playing the other end in tests. Reads give up after
// a few seconds so that a fault shows up as a failure rather than a hung test.
class SessionSocket {
 public:
  static std::optional<SessionSocket> connect(const std::string& path) {
    const auto address = UnixSocket::address(path);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || ::connect(socket.get(), address->get(), address->length) != 0) {
      return std::nullopt;
    }
    return SessionSocket(std::move(socket));
  }
  explicit SessionSocket(UniqueFd socket, std::size_t longestFrame = 8 * 1024 * 1024)
      : socket_(std::move(socket)), reader_(socket_.get(), longestFrame) {
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  }
  SessionSocket(SessionSocket&& other) noexcept
      : socket_(std::move(other.socket_)), reader_(socket_.get(), 8 * 1024 * 1024) {}

  // The next frame; none at the end of the stream (or after ten seconds of nothing).
  std::optional<std::string> frame() { return reader_.next(); }
  bool write(std::string_view frame) { return UnixSocket::writeFrame(socket_.get(), frame); }
  bool writeRaw(std::string_view bytes) {
    return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the other end closed without sending another byte.
  bool closedSilently() {
    char byte;
    return ::recv(socket_.get(), &byte, 1, 0) == 0;
  }
  int get() const { return socket_.get(); }
  void close() { socket_.reset(); }

 private:
  UniqueFd socket_;
  SessionFrameReader reader_;
};

// Waits up to ten seconds for `condition`; false when it never held.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brindlecove::testing
