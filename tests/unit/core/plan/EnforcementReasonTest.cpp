/*
 * Pins the text form of eight enforcement reasons both ways: rawValue gives the text, and
 * enforcementReasonFromRawValue must lead back to the same reason.
 */
#include "core/plan/EnforcementReason.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(EnforcementReasonTest, RawValues) {
  const std::pair<EnforcementReason, const char*> cases[] = {
      {EnforcementReason::allowed, "allowed"},
      {EnforcementReason::alwaysAllowed, "always_allowed"},
      {EnforcementReason::temporaryException, "temporary_exception"},
      {EnforcementReason::blocked, "blocked"},
      {EnforcementReason::pendingReview, "pending_review"},
      {EnforcementReason::paused, "paused"},
      {EnforcementReason::scheduled, "scheduled"},
      {EnforcementReason::limitReached, "limit_reached"},
  };
  for (const auto& [reason, raw] : cases) {
    EXPECT_EQ(rawValue(reason), raw);
    EXPECT_EQ(enforcementReasonFromRawValue(raw), reason) << raw;
  }
  // Lookup is exact. A capital letter or the enumerator's own spelling yields nullopt, not the
  // nearest reason.
  EXPECT_EQ(enforcementReasonFromRawValue("Allowed"), std::nullopt);
  EXPECT_EQ(enforcementReasonFromRawValue("limitReached"), std::nullopt);
}

}  // namespace
}  // namespace brindlecove
