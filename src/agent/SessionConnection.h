#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/UniqueFd.h"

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

  // Hands plan frame number `sequence` to the connection's plan writer without touching the
  // socket. A frame not yet written is replaced by a later one, so a slow reader gets the
  // newest plan rather than a backlog; an offer older than one already made is ignored, so a
  // peer never receives an older plan after a newer one.
  void offerPlan(std::shared_ptr<const std::string> frame, uint64_t sequence);

  // The plan writer: writes each offered frame until the connection is shut down (true) or a
  // write fails (false). Run on one thread of its own.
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
  std::shared_ptr<const std::string> pendingPlan_;
  std::optional<uint64_t> lastOffered_;
  bool shut_ = false;
};

}  // namespace brindlecove
