#include "platform/linux/LinuxQrGenerator.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlecove {
namespace {

TEST(LinuxQrGeneratorTest, SymbolSizeShowsLevelM) {
  // In byte mode version 1 holds 17 bytes at level L, 14 at M and 11 at Q; version 40 holds
  // 2331 at M.
  const struct {
    std::size_t bytes;
    std::size_t side;
  } cases[] = {{11, 21}, {14, 21}, {15, 25}, {2331, 177}};
  LinuxQrGenerator generator;
  for (const auto& c : cases) {
    const auto matrix = generator.matrix(std::string(c.bytes, 'x'));
    ASSERT_TRUE(matrix) << c.bytes;
    EXPECT_EQ(matrix->size(), c.side) << c.bytes;
    for (const auto& row : *matrix) {
      ASSERT_EQ(row.size(), c.side);
    }
  }
}

TEST(LinuxQrGeneratorTest, CodeIsUprightAndWhole) {
  LinuxQrGenerator generator;
  const auto matrix = generator.matrix(PairingQR::payload("K7Q2M9XD"));
  ASSERT_TRUE(matrix);
  const auto prepared = PairingQR::prepared(*matrix);
  ASSERT_TRUE(prepared);
  // Already upright with no margin, so preparing only adds the quiet zone.
  for (std::size_t r = 0; r < matrix->size(); ++r) {
    const auto& row = (*prepared)[r + PairingQR::quietZone];
    EXPECT_EQ(
        std::vector<bool>(row.begin() + PairingQR::quietZone, row.end() - PairingQR::quietZone),
        (*matrix)[r]);
  }
}

TEST(LinuxQrGeneratorTest, NoCodeForWhatNoSymbolHolds) {
  LinuxQrGenerator generator;
  EXPECT_FALSE(generator.matrix(std::string(2332, 'x')));
  EXPECT_FALSE(generator.matrix(std::string(100'000, 'x')));
  EXPECT_FALSE(generator.matrix(""));
}

}  // namespace
}  // namespace brindlecove
