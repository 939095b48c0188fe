#pragma once

#include <cstdint>
#include <optional>

#include "core/session/SessionPeer.h"

namespace brindlecove {

// Who is at the other end of a connected Unix-domain socket, as the kernel tells it.
class PeerIdentity {
 public:
  virtual ~PeerIdentity() = default;
  // The peer process with its executable; none when it cannot be named with certainty.
  virtual std::optional<SessionPeer> of(int socket) const = 0;
  // The peer's effective user id; none when the socket cannot tell.
  virtual std::optional<uint32_t> userOf(int socket) const = 0;
};

}  // namespace brindlecove
