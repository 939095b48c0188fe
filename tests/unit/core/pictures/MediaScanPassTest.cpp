#include "core/pictures/MediaScanPass.h"

#include <gtest/gtest.h>

#include "core/pictures/MediaScanner.h"

namespace brindlecove {
namespace {

TEST(MediaScanPassTest, DidNotHappenCarriesOnlyTheReason) {
  const MediaScanPass pass = MediaScanPass::didNotHappen("No folder has been chosen.");
  EXPECT_EQ(pass.looked, 0);
  EXPECT_TRUE(pass.skipped.empty());
  EXPECT_TRUE(pass.findings.empty());
  EXPECT_FALSE(pass.finished);
  EXPECT_EQ(pass.unavailable, "No folder has been chosen.");
  EXPECT_TRUE(pass.enumerated.empty());
  EXPECT_FALSE(pass.sweptWholeScope);
}

TEST(MediaScanPassTest, SkipNamesRoundTripInTheirOrder) {
  const std::string_view names[] = {"already_seen", "before_cursor",  "too_large", "unsupported",
                                    "unreadable",   "outside_folder", "budget",    "not_stored"};
  ASSERT_EQ(std::size(names), kAllMediaScanSkips.size());
  for (std::size_t i = 0; i < kAllMediaScanSkips.size(); ++i) {
    EXPECT_EQ(skipName(kAllMediaScanSkips[i]), names[i]);
    EXPECT_EQ(skipFromName(names[i]), kAllMediaScanSkips[i]);
  }
}

TEST(MediaScanPassTest, OnlyExactSkipNamesReadBack) {
  for (const char* name : {"Already_seen", "already-seen", "BUDGET", " budget", "", "other"}) {
    EXPECT_EQ(skipFromName(name), std::nullopt) << name;
  }
}

TEST(MediaScanPassTest, Kinds) {
  EXPECT_FALSE(MediaScanner::Kinds::none.anything());
  EXPECT_TRUE(MediaScanner::Kinds::both.photos);
  EXPECT_TRUE(MediaScanner::Kinds::both.videos);
  EXPECT_TRUE((MediaScanner::Kinds{.photos = false, .videos = true}).anything());
  EXPECT_EQ((MediaScanner::Kinds{true, true}), MediaScanner::Kinds::both);
}

}  // namespace
}  // namespace brindlecove
