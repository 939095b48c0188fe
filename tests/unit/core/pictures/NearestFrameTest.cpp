#include "core/pictures/NearestFrame.h"

#include <optional>

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(NearestFrameTest, TheNearerFrameWithinHalfASecondOrTheOneOnScreen) {
  using Side = NearestFrame::Side;
  constexpr std::optional<double> kNo;
  const struct {
    std::optional<double> before;
    std::optional<double> after;
    Side chosen;
    std::optional<double> trackEnd = kNo;
  } cases[] = {
      // Only a frame before the moment.
      {4.6, kNo, Side::before},
      {4.5, kNo, Side::before},
      {4.49, kNo, Side::none},
      // Only a frame at or after it.
      {kNo, 5.0, Side::after},
      {kNo, 5.5, Side::after},
      {kNo, 5.51, Side::none},
      {kNo, kNo, Side::none},
      // Frames on both sides: the nearer, the later on a tie.
      {4.9, 5.3, Side::before},
      {4.7, 5.1, Side::after},
      {4.75, 5.25, Side::after},
      {4.5, 5.5, Side::after},
      {4.99, 5.0, Side::after},
      // Only one of the two within the tolerance.
      {4.8, 5.9, Side::before},
      {4.5, 5.51, Side::before},
      {4.2, 5.4, Side::after},
      // Neither within it: the frame before is on screen until the next one begins.
      {4.1, 6.0, Side::before},
      {4.49, 5.51, Side::before},
      {kNo, 5.51, Side::none},
      // The last frame is on screen until the video track ends, and counts until half a
      // second after that.
      {4.1, kNo, Side::before, 6.0},
      {3.0, kNo, Side::before, 4.6},
      {3.0, kNo, Side::before, 4.5},
      {3.0, kNo, Side::none, 4.4},
      {4.1, kNo, Side::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << c.before.value_or(-1) << ", after "
                                    << c.after.value_or(-1) << ", end " << c.trackEnd.value_or(-1));
    EXPECT_EQ(NearestFrame::choose(5.0, c.before, c.after, c.trackEnd), c.chosen);
  }
}

}  // namespace
}  // namespace brindlecove
