#pragma once

#include "platform/CodeSignature.h"

namespace brindlecove {

// Linux programs carry no code signature, so nothing can be checked: always undetermined.
class LinuxCodeSignature final : public CodeSignature {
 public:
  static const LinuxCodeSignature& shared() {
    static const LinuxCodeSignature signature;
    return signature;
  }

  std::optional<bool> peerMeetsOwnRequirement(const SessionPeer&) const override {
    return std::nullopt;
  }

  std::optional<std::string> ownTeam() const override { return std::nullopt; }
};

}  // namespace brindlecove
