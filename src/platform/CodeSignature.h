#pragma once

#include <optional>
#include <string>

#include "core/session/SessionPeer.h"

namespace brindlecove {

// The platform's code signatures: whether another process's code is signed as this one's,
// and by which team this program is signed.
class CodeSignature {
 public:
  virtual ~CodeSignature() = default;
  // True or false when the peer's code was checked against this program's own requirement;
  // none when this program has no requirement to check against.
  virtual std::optional<bool> peerMeetsOwnRequirement(const SessionPeer& peer) const = 0;
  // The signing team of this program's own code; none when it is unsigned or has no team.
  virtual std::optional<std::string> ownTeam() const = 0;
};

}  // namespace brindlecove
