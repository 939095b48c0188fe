/*
 * Checks the rule that decides from a peer's user id and facts about its program whether to accept
 * it.
 */
#include "core/session/SessionPeerRule.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(SessionPeerRuleTest, TrustsOnlyAnOrdinaryUserOnTheLockedDownInstalledImage) {
  struct Case {
    uint32_t uid;
    bool sameImage, rootOwned, lockedDown;
    std::optional<bool> signature;
    bool trusted;
  };
  // The first two rows pass; each later one changes a single input of the second, and that alone
  // refuses. A signature that is nullopt does not refuse, but false does.
  const Case cases[] = {
      {501, true, true, true, std::nullopt, true}, {501, true, true, true, true, true},
      {501, true, true, true, false, false},       {0, true, true, true, true, false},
      {501, false, true, true, true, false},       {501, true, false, true, true, false},
      {501, true, true, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionPeerRule::trusted(c.uid, c.sameImage, c.rootOwned, c.lockedDown, c.signature),
              c.trusted)
        << c.uid << c.sameImage << c.rootOwned << c.lockedDown;
  }
}

}  // namespace
}  // namespace brindlecove
