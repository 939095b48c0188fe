#include "core/base/UniqueFd.h"

#include <unistd.h>

namespace brindlecove {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // close() always releases the descriptor on Linux, even on EINTR: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace brindlecove
