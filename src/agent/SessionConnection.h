#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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

  // Writes plan frame number `sequence` unless a later one has already gone out, so that a
  // peer never ends up holding an older plan than the newest written to it. True when the
  // frame was written or was already out of date.
  bool writePlan(std::string_view frame, uint64_t sequence);

  // Ends the connection both ways; its reader sees the end of the stream and lets go.
  void shutdown();

 private:
  const UniqueFd socket_;
  std::mutex writeLock_;
  std::optional<uint64_t> lastPlan_;
};

}  // namespace brindlecove
