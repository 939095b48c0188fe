#include "agent/SessionConnection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "core/UnixSocket.h"

namespace brindlecove {
namespace {

bool setTimeout(int socket, int option, std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const timeval value{.tv_sec = static_cast<time_t>(micros / 1000000),
                      .tv_usec = static_cast<suseconds_t>(micros % 1000000)};
  return ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

}  // namespace

bool SessionConnection::setTimeouts(std::chrono::milliseconds receive,
                                    std::chrono::milliseconds send) {
  return setTimeout(socket(), SO_RCVTIMEO, receive) && setTimeout(socket(), SO_SNDTIMEO, send);
}

bool SessionConnection::write(std::string_view frame) {
  std::lock_guard guard(writeLock_);
  return UnixSocket::writeFrame(socket(), frame);
}

bool SessionConnection::writePlan(std::string_view frame, uint64_t sequence) {
  std::lock_guard guard(writeLock_);
  if (lastPlan_ && *lastPlan_ >= sequence) {
    return true;
  }
  lastPlan_ = sequence;
  return UnixSocket::writeFrame(socket(), frame);
}

void SessionConnection::shutdown() {
  ::shutdown(socket(), SHUT_RDWR);
}

}  // namespace brindlecove
