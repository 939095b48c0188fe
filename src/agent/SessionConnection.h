#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/UniqueFd.h"

namespace brindlecove {

// One connected session socket, shared between the thread that reads it and the threads that
// write to it. Its descriptor is closed once, when the last holder lets go, so a frame can
// never reach a later connection that was given the same number.
class SessionConnection {
 public:
  explicit SessionConnection(UniqueFd socket) : socket_(std::move(socket)) {}
  SessionConnection(const SessionConnection&) = delete;
  SessionConnection& operator=(const SessionConnection&) = delete;

  int socket() const { return socket_.get(); }

  // Zero means no timeout.
  bool setTimeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send);

  // Writes one frame; frames from different threads never interleave. False when it failed.
  bool write(std::string_view frame);

  // Hands plan frame number `sequence` to the connection without waiting on the socket: when
  // nothing is being written it writes what the socket takes at once, and leaves the rest,
  // if any, to the plan writer. A frame not yet begun is replaced by a later one, so a slow
  // reader gets the newest plan rather than a backlog; an offer older than one already made is
  // ignored, so a peer never receives an older plan after a newer one.
  void offerPlan(std::shared_ptr<const std::string> frame, uint64_t sequence);

  // The plan writer: writes what the offers left until the connection is shut down (true) or
  // a write fails (false). Run on one thread of its own.
  bool writeOfferedPlans();

  // Ends the connection both ways and stops the plan writer; its reader sees the end of the
  // stream and lets go.
  void shutdown();

 private:
  const UniqueFd socket_;
  std::mutex writeLock_;

  // Guards the plan outbox below; never held while the socket is written.
  std::mutex outboxLock_;
  std::condition_variable offered_;
  // The newest frame not begun yet.
  std::shared_ptr<const std::string> pendingPlan_;
  // A frame an offer began but the socket had no room for in full, and how far it is out: it
  // goes on before anything newer.
  std::shared_ptr<const std::string> unfinishedPlan_;
  std::size_t unfinishedSent_ = 0;
  std::optional<uint64_t> lastOffered_;
  // Someone writes a plan to the socket, without the lock: no one else may meanwhile.
  bool writing_ = false;
  bool failed_ = false;
  bool shut_ = false;
};

}  // namespace brindlecove
