/*
 * Checks that a hundred generated UUIDs differ and have the upper-case version 4 form: 4 leads the
 * third group, and 8, 9, A or B the fourth.
 */
#include "core/base/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace brindlecove {
namespace {

TEST(UuidTest, CanonicalUpperCaseVersionFourAndDistinct) {
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = makeUpperCaseUuid();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace brindlecove
