#pragma once

#include "platform/PeerIdentity.h"

namespace brindlecove {

// SO_PEERCRED for the user and process, a pidfd to hold that process while its executable is
// read from /proc, and the executable only when the file at that path is the image it runs.
class LinuxPeerIdentity final : public PeerIdentity {
 public:
  // It keeps no state, so one serves every caller.
  static const LinuxPeerIdentity& shared();

  std::optional<SessionPeer> of(int socket) const override;
  std::optional<uint32_t> userOf(int socket) const override;
};

}  // namespace brindlecove
