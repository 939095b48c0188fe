/*
 * Moves exact byte counts over a stream socket, with at most one descriptor kept on the way. send
 * and receive loop alike: wait for readiness, make one non-blocking call, count what it moved and
 * go round again, since the kernel may move less than asked. The deadline covers the whole call,
 * not each round. A failure can leave the stream in the middle of a message, which is why the
 * client ends its worker after one.
 */
#include "platform/linux/DecodeChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace brindlecove {
namespace {

// Gives poll its timeout: -1 waits without limit, so a deadline already passed must become 0, not
// a negative number. Part milliseconds are dropped: 2.7 ms left gives 2. The upper bound keeps the
// cast within int.
int millisecondsUntil(DecodeChannel::Deadline deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Keeps the first descriptor of `message`'s control data in `kept` (when wanted) and closes
// every other one.
void takeDescriptors(msghdr& message, UniqueFd* kept) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    // The length includes the header: two descriptors add 8 bytes to CMSG_LEN(0), and 8 / 4 gives
    // 2.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      UniqueFd owned(received);
      // One kept from an earlier round of the same receive stays; a later one is closed as `owned`
      // goes out of scope.
      if (kept != nullptr && !kept->valid()) {
        *kept = std::move(owned);
      }
    }
  }
}

}  // namespace

bool DecodeChannel::wait(short events, Deadline deadline) const {
  for (;;) {
    pollfd entry{socket_, events, 0};
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    // Also true on a hang-up or socket error, so it promises only that the next call has something
    // to report.
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    // After a signal the time left is worked out afresh, so interruptions do not stretch the
    // deadline.
    if (errno != EINTR) {
      return true;  // the call that follows meets the error
    }
  }
}

bool DecodeChannel::waitReadable(Deadline deadline) const {
  return wait(POLLIN, deadline);
}

std::expected<void, DecodeChannel::Failure> DecodeChannel::send(std::span<const iovec> parts,
                                                                int descriptor,
                                                                Deadline deadline) const {
  // A copy, because a partial send moves the start and length of a part.
  std::vector<iovec> left(parts.begin(), parts.end());
  std::size_t first = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  bool descriptorSent = descriptor < 0;
  while (first < left.size()) {
    // Skipping empty parts leaves at least one byte in each message, which a stream socket needs
    // to carry a descriptor.
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (!wait(POLLOUT, deadline)) {
      return std::unexpected(Failure::timedOut);
    }
    msghdr message{};
    message.msg_iov = left.data() + first;
    message.msg_iovlen = left.size() - first;
    if (!descriptorSent) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    // MSG_DONTWAIT keeps a blocking socket from holding the call past its deadline; EAGAIN goes
    // back to the wait.
    const ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return std::unexpected(errno == EPIPE || errno == ECONNRESET ? Failure::closed
                                                                   : Failure::broken);
    }
    // The descriptor went with these bytes, even if they were few; attaching it again would give
    // the peer a duplicate.
    descriptorSent = true;
    auto count = static_cast<std::size_t>(sent);
    // With parts of 24 and 100 bytes and 60 sent, the first is used up and the second goes on from
    // byte 36 with 64 left.
    while (first < left.size() && count >= left[first].iov_len) {
      count -= left[first].iov_len;
      ++first;
    }
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + count;
      left[first].iov_len -= count;
    }
  }
  return {};
}

std::expected<void, DecodeChannel::Failure> DecodeChannel::receive(std::span<uint8_t> into,
                                                                   Deadline deadline,
                                                                   UniqueFd* descriptor) const {
  std::size_t got = 0;
  // An empty `into` succeeds without touching the socket, as for an answer with no payload.
  while (got < into.size()) {
    if (!wait(POLLIN, deadline)) {
      return std::unexpected(Failure::timedOut);
    }
    iovec part{into.data() + got, into.size() - got};
    // Room for more than the one wanted, so that extras arrive here and takeDescriptors closes
    // them.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Without room for descriptors the kernel closes any that came.
    if (descriptor != nullptr) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
    }
    // Close-on-exec is set as the descriptor arrives, leaving no gap in which a program started by
    // another thread could inherit it.
    const ssize_t read = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (read < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return std::unexpected(errno == ECONNRESET && got == 0 ? Failure::closed : Failure::broken);
    }
    if (read == 0) {
      // The client relies on this difference: only `closed`, together with the idle exit status,
      // makes it ask a new worker.
      return std::unexpected(got == 0 ? Failure::closed : Failure::broken);
    }
    if (descriptor != nullptr) {
      takeDescriptors(message, descriptor);
    }
    got += static_cast<std::size_t>(read);
  }
  return {};
}

}  // namespace brindlecove
