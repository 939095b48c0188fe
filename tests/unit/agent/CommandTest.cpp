#include "agent/Command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brindlecove {
namespace {

TEST(CommandTest, WordsMatchExactly) {
  struct Case {
    const char* word;
    std::optional<Command> expected;
  } cases[] = {
      {"configure", Command::configure},
      {"install-model", Command::installModel},
      {"remove-model", Command::removeModel},
      {"unfilter", Command::unfilter},
      {"run", Command::run},
      {"Status", std::nullopt},
      {"--help", std::nullopt},
      {"", std::nullopt},
      {"status ", std::nullopt},
      {"install_model", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandFromWord(c.word), c.expected) << c.word;
  }
  for (int i = 0; i <= static_cast<int>(Command::unfilter); ++i) {
    const auto command = static_cast<Command>(i);
    EXPECT_EQ(commandFromWord(commandWord(command)), command);
  }
}

// Each command line starts with two spaces and its description at column 26, so that the
// descriptions line up; the text ends with exactly one line feed.
TEST(CommandTest, UsageDescriptionsLineUp) {
  const std::string usage(usageText());
  ASSERT_TRUE(usage.ends_with("that means the whole disk.\n"));
  EXPECT_FALSE(usage.ends_with("\n\n"));
  std::istringstream lines(usage);
  std::string line;
  int commandLines = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ") || line.starts_with("  configure")) {
      continue;
    }
    ++commandLines;
    ASSERT_GT(line.size(), 26u) << line;
    EXPECT_EQ(line[25], ' ') << line;
    EXPECT_NE(line[26], ' ') << line;
  }
  EXPECT_EQ(commandLines, 13);  // ten commands and configure's three continuation lines
}

}  // namespace
}  // namespace brindlecove
