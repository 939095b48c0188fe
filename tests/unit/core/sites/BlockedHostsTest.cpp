/*
 * Checks how blockedHosts turns the text of a plan into a list of host names. It takes the blocked
 * names, then the platform names, lower-cases them and leaves out those on either allowed list. A
 * plan it cannot read gives an empty list, not an error.
 */
#include "core/sites/BlockedHosts.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

using Names = std::vector<std::string>;

TEST(BlockedHostsTest, ReadsTheWebSectionTolerantly) {
  struct Case {
    const char* name;
    const char* plan;
    // Compared as a vector, so order and duplicates count. Example.COM is lower-cased before the
    // allowed example.com removes it, while a leading space keeps a name from matching. One number
    // in an array empties that array alone: on the allowed list, that leaves a.example blocked.
    Names expected;
  } cases[] = {
      {"not JSON", "{", {}},
      {"top level a list", R"([{"web":{"blocked_domains":["a.example"]}}])", {}},
      {"no web section", R"({"apps":[]})", {}},
      {"web not an object", R"({"web":["a.example"]})", {}},
      {"enabled false", R"({"web":{"enabled":false,"blocked_domains":["a.example"]}})", {}},
      {"enabled the string false counts as on",
       R"({"web":{"enabled":"false","blocked_domains":["a.example"]}})",
       {"a.example"}},
      {"enabled 0 counts as on",
       R"({"web":{"enabled":0,"blocked_domains":["a.example"]}})",
       {"a.example"}},
      {"blocked then platform names, in order",
       R"({"web":{"blocked_domains":["b.example","a.example"],"platform_domains":["c.example"]}})",
       {"b.example", "a.example", "c.example"}},
      {"a number spoils its whole array only",
       R"({"web":{"blocked_domains":["a.example",7],"platform_domains":["c.example"]}})",
       {"c.example"}},
      {"an array member of another type counts as empty",
       R"({"web":{"blocked_domains":"a.example","platform_domains":["c.example"]}})",
       {"c.example"}},
      {"allowed after lower-casing",
       R"({"web":{"blocked_domains":["Example.COM","b.example"],"allowed_domains":["example.com"]}})",
       {"b.example"}},
      {"temporarily allowed",
       R"({"web":{"blocked_domains":["a.example","b.example"],"temporary_allowed":["B.example"]}})",
       {"a.example"}},
      {"an allowed list with a number allows nothing",
       R"({"web":{"blocked_domains":["a.example"],"allowed_domains":["a.example",1]}})",
       {"a.example"}},
      {"never trimmed",
       R"({"web":{"blocked_domains":[" a.example"],"allowed_domains":["a.example"]}})",
       {" a.example"}},
      {"full Unicode lower-casing",
       "{\"web\":{\"blocked_domains\":[\"\u00C9COLE.example\"]}}",
       {"\u00E9cole.example"}},
      {"duplicates kept",
       R"({"web":{"blocked_domains":["a.example"],"platform_domains":["A.example"]}})",
       {"a.example", "a.example"}},
  };
  for (const auto& c : cases) {
    // Only the JSON value false turns the section off; the string and the 0 in the table leave it
    // on.
    EXPECT_EQ(blockedHosts(c.plan), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brindlecove
