#include "core/server/PairingQR.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brindlecove {
namespace {

constexpr std::size_t kSide = 21;

void drawFinder(ModuleMatrix& m, std::size_t row, std::size_t column) {
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t c = 0; c < 7; ++c) {
      const std::size_t ring = std::min({r, c, 6 - r, 6 - c});
      m[row + r][column + c] = ring != 1;
    }
  }
}

// An upright code: finders top-left, top-right and bottom-left, and a few data modules
// placed so that every mirror or turn of it is a different matrix.
ModuleMatrix uprightCode() {
  ModuleMatrix m(kSide, std::vector<bool>(kSide, false));
  drawFinder(m, 0, 0);
  drawFinder(m, 0, kSide - 7);
  drawFinder(m, kSide - 7, 0);
  m[9][10] = m[9][11] = m[12][16] = m[20][20] = m[15][9] = true;
  return m;
}

ModuleMatrix mirroredLeftToRight(ModuleMatrix m) {
  for (auto& row : m) {
    std::reverse(row.begin(), row.end());
  }
  return m;
}

ModuleMatrix mirroredTopToBottom(ModuleMatrix m) {
  std::reverse(m.begin(), m.end());
  return m;
}

ModuleMatrix withMargin(const ModuleMatrix& m,
                        std::size_t top,
                        std::size_t left,
                        std::size_t bottom,
                        std::size_t right) {
  const std::size_t width = left + m.front().size() + right;
  ModuleMatrix out(top, std::vector<bool>(width, false));
  for (const auto& row : m) {
    std::vector<bool> wide(left, false);
    wide.insert(wide.end(), row.begin(), row.end());
    wide.resize(width, false);
    out.push_back(std::move(wide));
  }
  out.resize(out.size() + bottom, std::vector<bool>(width, false));
  return out;
}

ModuleMatrix framedUpright() {
  return withMargin(uprightCode(), 4, 4, 4, 4);
}

TEST(PairingQRTest, PayloadEscapesOnlyWhatJsonNeeds) {
  const struct {
    std::string token;
    std::string payload;
  } cases[] = {
      {"ABC", R"({"v":1,"t":"ABC"})"},
      {"", R"({"v":1,"t":""})"},
      {"a\"b\\c\td", R"({"v":1,"t":"a\"b\\c\u0009d"})"},
      {"line\nfeed", R"({"v":1,"t":"line\u000afeed"})"},
      {std::string("\x00\x1f", 2), R"({"v":1,"t":"\u0000\u001f"})"},
      {"del\x7f/\u00e9\U0001F600", "{\"v\":1,\"t\":\"del\x7f/\u00e9\U0001F600\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingQR::payload(c.token), c.payload) << c.token;
  }
  EXPECT_EQ(PairingQR::payload("ABC").size(), 17u);
}

TEST(PairingQRTest, PreparedTurnsEveryOrientationUpright) {
  const ModuleMatrix upright = uprightCode();
  const struct {
    const char* missingFinder;
    ModuleMatrix matrix;
  } cases[] = {
      {"bottom-right", upright},
      {"bottom-left", mirroredLeftToRight(upright)},
      {"top-right", mirroredTopToBottom(upright)},
      {"top-left", mirroredTopToBottom(mirroredLeftToRight(upright))},
  };
  for (const auto& c : cases) {
    const auto prepared = PairingQR::prepared(c.matrix);
    ASSERT_TRUE(prepared) << c.missingFinder;
    EXPECT_EQ(*prepared, framedUpright()) << c.missingFinder;
  }
}

TEST(PairingQRTest, PreparedIgnoresAnyLightMargin) {
  for (const auto& margin :
       std::vector<std::vector<std::size_t>>{{1, 1, 1, 1}, {0, 9, 3, 0}, {40, 2, 0, 17}}) {
    const auto prepared =
        PairingQR::prepared(withMargin(uprightCode(), margin[0], margin[1], margin[2], margin[3]));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(*prepared, framedUpright());
  }
}

TEST(PairingQRTest, PreparedRefusesWhatIsNotOneWholeCode) {
  ModuleMatrix fourFinders = uprightCode();
  drawFinder(fourFinders, kSide - 7, kSide - 7);

  ModuleMatrix twoFinders = uprightCode();
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t c = kSide - 7; c < kSide - 1; ++c) {
      twoFinders[r][c] = false;
    }
  }

  // One dark module in an extra column makes the code 21 rows by 22 columns.
  ModuleMatrix wider = uprightCode();
  for (auto& row : wider) {
    row.push_back(false);
  }
  wider[10][kSide] = true;

  ModuleMatrix tooSmall(20, std::vector<bool>(20, false));
  drawFinder(tooSmall, 0, 0);
  drawFinder(tooSmall, 0, 13);
  drawFinder(tooSmall, 13, 0);

  // A finder with a light module in its centre is no finder.
  ModuleMatrix brokenFinder = uprightCode();
  brokenFinder[3][3] = false;

  // Dark modules only beyond the shortest row leave no column to keep.
  ModuleMatrix ragged(kSide, std::vector<bool>(3, false));
  ragged[0] = std::vector<bool>(30, false);
  ragged[0][29] = true;

  const struct {
    const char* name;
    ModuleMatrix matrix;
  } cases[] = {
      {"four finders", fourFinders},
      {"two finders", twoFinders},
      {"not square", wider},
      {"20 modules", tooSmall},
      {"broken finder", brokenFinder},
      {"ragged", ragged},
      {"all light", ModuleMatrix(30, std::vector<bool>(30, false))},
      {"no rows", ModuleMatrix{}},
      {"empty rows", ModuleMatrix(5, std::vector<bool>{})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PairingQR::prepared(c.matrix)) << c.name;
  }
}

TEST(PairingQRTest, LinesPairRowsIntoHalfBlocks) {
  const ModuleMatrix matrix = {
      {true, true, false, false},
      {true, false, true, false},
      {false, true},
  };
  EXPECT_EQ(PairingQR::lines(matrix), (std::vector<std::string>{"\u2588\u2580\u2584 ", " \u2580"}));
  EXPECT_TRUE(PairingQR::lines({}).empty());
}

TEST(PairingQRTest, SmallestCodeBecomesFifteenLines) {
  const auto prepared = PairingQR::prepared(uprightCode());
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 29u);
  const auto lines = PairingQR::lines(*prepared);
  ASSERT_EQ(lines.size(), 15u);
  // The bottom quiet-zone row is paired with a light row of its own.
  EXPECT_EQ(lines.back(), std::string(29, ' '));
  // Below the top quiet zone, the upper edges of the two upper finders.
  EXPECT_EQ(lines[0], std::string(29, ' '));
  const std::string finderTop = "\u2588\u2580\u2580\u2580\u2580\u2580\u2588";
  EXPECT_EQ(lines[2], "    " + finderTop + "       " + finderTop + "    ");
}

}  // namespace
}  // namespace brindlecove
