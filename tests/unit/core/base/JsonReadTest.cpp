/*
 * Pins down how JSON values turn into optional C++ values: a reader gives a value when the JSON
 * fits and nullopt when it does not, and parse gives nothing for text it refuses. The tables feed
 * their documents through json::parse directly, so the readers are tested apart from the nesting
 * limit of parse. A failing case prints its document.
 */
#include "core/base/JsonRead.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindlecove::json_read {
namespace {

using nlohmann::json;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 18446744073709551615 is 2^64 - 1 and fits only an unsigned 64-bit integer, so it saturates to
// kMax. 9223372036854775808.0 is 2^63 as a double, one above kMax, where a bare cast to int64_t
// would be undefined.
TEST(JsonReadTest, IntegerCutsTowardZeroAndSaturates) {
  struct Case {
    const char* document;
    std::optional<int64_t> expected;
  } cases[] = {
      {"45", 45},
      {"45.9", 45},
      {"-45.9", -45},
      {"-0.5", 0},
      {"true", 1},
      {"false", 0},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775808.0", kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integer(json::parse(c.document)), c.expected) << c.document;
  }
}

// JSON text has no spelling for NaN or infinity, so these values are built directly. A finite
// 1e300 saturates in integer, while infinity counts as missing.
TEST(JsonReadTest, NonFiniteNumbersAreMissing) {
  EXPECT_EQ(integer(json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  EXPECT_EQ(integer(json(std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(number(json(-std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(number(json::parse("2.5")), 2.5);
}

TEST(JsonReadTest, TruthTakesBooleansAndOneOrZero) {
  struct Case {
    const char* document;
    std::optional<bool> expected;
  } cases[] = {
      {"true", true},
      {"false", false},
      {"1", true},
      {"0", false},
      {"1.0", true},
      {"2", std::nullopt},
      {"\"true\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truth(json::parse(c.document)), c.expected) << c.document;
  }
}

TEST(JsonReadTest, TextOnlyFromStrings) {
  EXPECT_EQ(text(json("a")), "a");
  EXPECT_EQ(text(json(1)), std::nullopt);
  EXPECT_EQ(text(json(nullptr)), std::nullopt);
}

TEST(JsonReadTest, ParseRefusesDeepNestingAndNeverThrows) {
  EXPECT_TRUE(parse(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("[\"" + std::string(1000, '[') + "\\\"\"]"));
  EXPECT_FALSE(parse("{\"a\":"));
  EXPECT_FALSE(parse("1e999"));
  EXPECT_FALSE(parse("{} {}"));
  // The nesting is object, array, object, array: four levels, so a limit of 4 accepts it and 3
  // refuses it.
  EXPECT_TRUE(parse(R"({"a":[{"b":[1]}]})", 4));
  EXPECT_FALSE(parse(R"({"a":[{"b":[1]}]})", 3));
  EXPECT_FALSE(parse("\"\xFF\""));
  EXPECT_FALSE(parse(""));
}

TEST(JsonReadTest, MemberOfNonObjectIsNull) {
  EXPECT_TRUE(member(json::array({1}), "a").is_null());
  EXPECT_TRUE(member(json::object(), "a").is_null());
  EXPECT_EQ(member(json::parse(R"({"a":3})"), "a"), 3);
}

}  // namespace
}  // namespace brindlecove::json_read
