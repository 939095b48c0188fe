/*
 * Checks that the listed actions survive a trip through their raw strings, and that near misses in
 * case, spacing or separator give nullopt.
 */
#include "core/plan/AppAction.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(AppActionTest, RawValuesRoundTrip) {
  for (AppAction action :
       {AppAction::allow, AppAction::block, AppAction::limited, AppAction::pendingReview}) {
    EXPECT_EQ(appActionFromRawValue(rawValue(action)), action) << rawValue(action);
  }
  // Pins the snake_case spelling, since the round trip alone would accept any consistent one.
  EXPECT_EQ(rawValue(AppAction::pendingReview), "pending_review");
}

TEST(AppActionTest, OnlyExactRawValuesBuildAnAction) {
  for (const char* raw : {"Pending_review", "pending-review", "PENDING_REVIEW", "Allow", " allow",
                          "allow ", "pendingReview", ""}) {
    EXPECT_EQ(appActionFromRawValue(raw), std::nullopt) << raw;
  }
}

}  // namespace
}  // namespace brindlecove
