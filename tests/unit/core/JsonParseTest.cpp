/*
 * Checks parseJson's limit on nesting, its handling of brackets inside strings and its refusal of
 * malformed text.
 */
#include "core/JsonParse.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParseTest, RefusesNestingDeeperThanTheLimit) {
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parseJson(std::string(1'000'000, '{')));
  // Object, array, object, array: four levels are open at the inner 1, so a limit of 4 accepts the
  // text and 3 refuses it.
  EXPECT_TRUE(parseJson(R"({"a":[{"b":[1]}]})", 4));
  EXPECT_FALSE(parseJson(R"({"a":[{"b":[1]}]})", 3));
}

TEST(JsonParseTest, BracketsInsideStringsDoNotCount) {
  // One real level, then 502 brackets inside a string. The escaped quote must not end the string,
  // or the two braces after it would count.
  const std::string text = "[\"" + std::string(500, '[') + "\\\"{{\"]";
  const auto parsed = parseJson(text, 1);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0].get<std::string>(), std::string(500, '[') + "\"{{");
}

TEST(JsonParseTest, RefusesWhatIsNotJson) {
  for (const std::string text : {"", "{", "nope", "{\"a\":\"\xFF\"}", "1e999", "{} {}"}) {
    EXPECT_FALSE(parseJson(text)) << text;
  }
  EXPECT_EQ(parseJson(" {\"a\": 1} \n"), (nlohmann::json{{"a", 1}}));
}

}  // namespace
}  // namespace brindlecove
