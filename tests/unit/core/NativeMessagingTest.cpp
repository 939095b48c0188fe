/*
 * Runs NativeMessaging::originAllowed over a table of origins against a list of two ids, covering
 * both the shape of the origin and membership in the list.
 */
#include "core/NativeMessaging.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(NativeMessagingTest, OriginAllowedOnlyForAListedWellFormedId) {
  const std::string id(32, 'a');
  // Chrome extension ids are 32 letters from a to p; the two listed ids cover both ends of that
  // range.
  const std::vector<std::string> allowed = {id, std::string(31, 'p') + "b"};
  struct Case {
    std::optional<std::string> origin;
    bool expected;
  } cases[] = {
      {"chrome-extension://" + id + "/", true},
      {"chrome-extension://" + std::string(31, 'p') + "b/", true},
      {"chrome-extension://" + id, false},  // no trailing slash
      {"chrome-extension://" + std::string(32, 'A') + "/", false},
      {"chrome-extension://" + std::string(31, 'a') + "q/", false},
      {"chrome-extension://" + std::string(31, 'a') + "/", false},
      {"chrome-extension://" + std::string(33, 'a') + "/", false},
      {"chrome-extension://" + std::string(32, 'b') + "/", false},  // well formed, not listed
      {"moz-extension://" + id + "/", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeMessaging::originAllowed(c.origin, allowed), c.expected)
        << c.origin.value_or("(none)");
  }
  // An origin the table accepts is refused once there is no list: nullopt allows nobody, not
  // everybody.
  EXPECT_FALSE(NativeMessaging::originAllowed("chrome-extension://" + id + "/", std::nullopt));
}

}  // namespace
}  // namespace brindlecove
