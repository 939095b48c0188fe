#pragma once

#include <cstdint>
#include <optional>

namespace brindlecove {

// Whether a peer of the session socket may be served as a per-user agent.
class SessionPeerRule final {
 public:
  // An ordinary user running the daemon's own executable, which only root can change. A
  // signature that could not be checked (none) does not refuse; a failed one does.
  static bool trusted(uint32_t uid,
                      bool sameImage,
                      bool rootOwned,
                      bool lockedDown,
                      std::optional<bool> signature);
};

}  // namespace brindlecove
