#include "core/server/AgentStatus.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(AgentStatusTest, AgentVersionAppendsOnlyAPositiveBuildNumber) {
  struct Case {
    const char* shortVersion;
    const char* build;
    std::optional<std::string> expected;
  } cases[] = {
      {"1.0.0", "2", "1.0.0.2"}, {"1.0.0", "02", "1.0.0.2"}, {"1.0.0", "+7", "1.0.0.7"},
      {"1.0.0", "0", "1.0.0"},   {"1.0.0", "-3", "1.0.0"},   {"1.0.0", "2a", "1.0.0"},
      {"1.0.0", "", "1.0.0"},    {"1.0.0", "-0", "1.0.0"},   {"", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentVersion(c.shortVersion, c.build), c.expected)
        << c.shortVersion << " / " << c.build;
  }
}

TEST(AgentStatusTest, OsVersionAlwaysHasThreeNumbers) {
  EXPECT_EQ(osVersion("Linux", "6.1.0-18-amd64"), "Linux 6.1.0");
  EXPECT_EQ(osVersion("Linux", "6.12"), "Linux 6.12.0");
  EXPECT_EQ(osVersion("macOS", "14.0"), "macOS 14.0.0");
  EXPECT_EQ(osVersion("Linux", "weird"), "Linux 0.0.0");
}

TEST(AgentStatusTest, StateNames) {
  EXPECT_EQ(agentStateName(AgentState::released), "released");
  EXPECT_EQ(agentStateFromName("pairing"), AgentState::pairing);
  EXPECT_EQ(agentStateFromName("Linked"), std::nullopt);
}

}  // namespace
}  // namespace brindlecove
