#pragma once

#include <cstdint>
#include <optional>

#include "platform/PeerIdentity.h"

namespace brindlecove::bench {

// Every peer passes as an ordinary user running a root-owned image, so the bench's own
// connections are served.
class TrustingIdentity final : public PeerIdentity {
 public:
  std::optional<SessionPeer> of(int) const override {
    return SessionPeer{.uid = 65534, .pid = 1, .image = "/usr/bin/env"};
  }
  std::optional<uint32_t> userOf(int) const override { return 65534; }
};

}  // namespace brindlecove::bench
