/*
 * Combines facts gathered by the caller into one answer: all of the conditions must hold, and root
 * itself is refused.
 */
#include "core/session/SessionPeerRule.h"

namespace brindlecove {

bool SessionPeerRule::trusted(uint32_t uid,
                              bool sameImage,
                              bool rootOwned,
                              bool lockedDown,
                              std::optional<bool> signature) {
  return uid != 0 && sameImage && rootOwned && lockedDown && signature.value_or(true);
}

}  // namespace brindlecove
