/*
 * Sends frames over one session socket, with plans taking a path of their own that keeps just the
 * newest waiting one. An offer writes what fits at once, and writeOfferedPlans, on its own thread,
 * finishes a partial frame and then sends the pending one. The writing_ flag passes the socket
 * between those two, so the outbox lock is free during the write itself.
 */
#include "agent/SessionConnection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "core/base/UnixSocket.h"

namespace brindlecove {
namespace {

// Splits the time into whole seconds and the remaining microseconds, as timeval needs: 1500 ms
// becomes 1 s and 500000 µs.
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

void SessionConnection::offerPlan(std::shared_ptr<const std::string> frame, uint64_t sequence) {
  {
    std::lock_guard guard(outboxLock_);
    // After plan 7 has been accepted, a second 7 or a late 5 is dropped here.
    if (shut_ || failed_ || (lastOffered_ && *lastOffered_ >= sequence)) {
      return;
    }
    lastOffered_ = sequence;
    // Starting a new frame now would put its bytes in the middle of the unfinished one, so it
    // waits and replaces any frame already waiting.
    if (writing_ || unfinishedPlan_) {
      pendingPlan_ = std::move(frame);
      offered_.notify_one();
      return;
    }
    // Whatever the writer has not begun is older than this.
    pendingPlan_.reset();
    writing_ = true;
  }
  // Written here rather than handed over, when the socket has room: the writer thread need
  // not be woken, and the frame is on its way when publish returns.
  const std::optional<std::size_t> sent = UnixSocket::writeFrameNow(socket(), *frame);
  {
    std::lock_guard guard(outboxLock_);
    writing_ = false;
    if (!sent) {
      failed_ = true;
    } else if (*sent < frame->size() + 1) {
      // A frame is complete at its size plus one byte: with 100 bytes of text, 101 must be out.
      // Anything less is kept with its count, so the writer resumes at that byte.
      unfinishedPlan_ = std::move(frame);
      unfinishedSent_ = *sent;
    } else if (!pendingPlan_) {
      return;
    }
  }
  offered_.notify_one();
}

bool SessionConnection::writeOfferedPlans() {
  for (;;) {
    std::shared_ptr<const std::string> frame;
    std::size_t sent = 0;
    {
      std::unique_lock guard(outboxLock_);
      offered_.wait(guard, [&] {
        return shut_ || failed_ || (!writing_ && (unfinishedPlan_ || pendingPlan_));
      });
      if (shut_) {
        return true;
      }
      if (failed_) {
        return false;
      }
      // The partial frame goes first, because the peer has already received its beginning.
      if (unfinishedPlan_) {
        frame = std::move(unfinishedPlan_);
        sent = unfinishedSent_;
      } else {
        frame = std::move(pendingPlan_);
      }
      writing_ = true;
    }
    const bool written = UnixSocket::writeFrame(socket(), *frame, sent);
    std::lock_guard guard(outboxLock_);
    writing_ = false;
    if (!written) {
      failed_ = true;
      return false;
    }
  }
}

void SessionConnection::shutdown() {
  {
    std::lock_guard guard(outboxLock_);
    // Set under the lock so the writer cannot miss it between testing its condition and going to
    // sleep.
    shut_ = true;
    pendingPlan_.reset();
    unfinishedPlan_.reset();
  }
  offered_.notify_all();
  // Also wakes a plan write that waits for the peer to read.
  ::shutdown(socket(), SHUT_RDWR);
}

}  // namespace brindlecove
