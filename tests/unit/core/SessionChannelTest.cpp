/*
 * Pins the JSON frames of the session channel in both directions. SessionReport is encoded and
 * decoded again, while encodedPlanFrame builds the text that SessionPlanMessage decodes. The plan
 * travels as a string inside the frame, itself holding JSON, so its quotes and line breaks have to
 * survive escaping. A frame that breaks a rule decodes to an empty optional, not to a partly
 * filled message.
 */
#include "core/SessionChannel.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

TEST(SessionReportTest, EncodesCompactlyInFieldOrderLeavingOutWhatIsMissing) {
  // The text is compared byte for byte: type comes first, and the unset apps and foreground leave
  // no key behind, not even a null.
  const SessionReport hello{.type = "hello", .user = "ada"};
  EXPECT_EQ(hello.encoded(), R"({"type":"hello","user":"ada"})");

  const SessionReport apps{.type = "apps",
                           .user = "ada",
                           .apps = std::vector<SessionApp>{{"org.gnome.Calculator", "Calc\n"}},
                           .foreground = "org.gnome.Calculator"};
  // In a raw string \n is a backslash and an n, so the real line break in the name must leave
  // escaped; decoding turns it back.
  EXPECT_EQ(apps.encoded(),
            R"({"type":"apps","user":"ada","apps":[{"bundle":"org.gnome.Calculator",)"
            R"("name":"Calc\n"}],"foreground":"org.gnome.Calculator"})");
  EXPECT_EQ(SessionReport::decode(apps.encoded()), apps);
}

TEST(SessionReportTest, RepairsTextThatIsNotUtf8RatherThanFailing) {
  const SessionReport report{.type = "apps", .apps = std::vector<SessionApp>{{"x", "bad\xff"}}};
  const auto decoded = SessionReport::decode(report.encoded());
  ASSERT_TRUE(decoded);
  // The byte 0xFF cannot occur in UTF-8. It comes back as EF BF BD, the encoding of U+FFFD, the
  // replacement character.
  EXPECT_EQ(decoded->apps->at(0).name, "bad\xEF\xBF\xBD");
}

TEST(SessionReportTest, DecodesOnlyObjectsWithTheRequiredKeysOfTheirTypes) {
  struct Case {
    std::string frame;
    bool decodes;
  };
  // Only type is required, and it may be any string. Key order and unknown keys do not matter, and
  // null counts as missing. A key of the wrong type refuses the whole frame, as does an app
  // without both bundle and name.
  const Case cases[] = {
      {R"({"type":"apps"})", true},
      {R"({"apps":[],"type":"apps","extra":1})", true},
      {R"({"type":"hello","user":null,"apps":null,"foreground":null})", true},
      {R"({"type":"anything"})", true},
      {R"({"user":"ada"})", false},
      {R"({"type":7})", false},
      {R"({"type":"apps","user":3})", false},
      {R"({"type":"apps","apps":{}})", false},
      {R"({"type":"apps","apps":[{"bundle":"a"}]})", false},
      {R"({"type":"apps","apps":[{"bundle":"a","name":1}]})", false},
      {R"({"type":"apps","foreground":true})", false},
      {R"(["type","apps"])", false},
      {"", false},
      {"not json", false},
      {R"({"type":"apps"} trailing)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionReport::decode(c.frame).has_value(), c.decodes) << c.frame;
  }
}

TEST(SessionReportTest, AnAppsReportWithoutAppsHasNoListRatherThanAnEmptyOne) {
  const auto without = SessionReport::decode(R"({"type":"apps"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->apps);
  const auto empty = SessionReport::decode(R"({"type":"apps","apps":[]})");
  ASSERT_TRUE(empty && empty->apps);
  EXPECT_TRUE(empty->apps->empty());
}

TEST(SessionPlanMessageTest, DecodesWithOrWithoutAPlan) {
  struct Case {
    std::string frame;
    std::optional<SessionPlanMessage> message;
  };
  // armed must be a real boolean, so 1 is refused, and plan must be a string, so a bare object is
  // refused. A null plan equals a missing one.
  const Case cases[] = {
      {R"({"type":"plan","armed":true,"plan":"{\"rules\":[]}"})",
       SessionPlanMessage{"plan", true, R"({"rules":[]})"}},
      {R"({"type":"plan","armed":true})", SessionPlanMessage{"plan", true, std::nullopt}},
      {R"({"type":"plan","armed":true,"plan":null})", SessionPlanMessage{"plan", true, {}}},
      {R"({"armed":false,"type":"other"})", SessionPlanMessage{"other", false, {}}},
      {R"({"type":"plan","armed":1})", std::nullopt},
      {R"({"type":"plan"})", std::nullopt},
      {R"({"armed":true})", std::nullopt},
      {R"({"type":"plan","armed":true,"plan":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionPlanMessage::decode(c.frame), c.message) << c.frame;
  }
}

TEST(EncodedPlanFrameTest, CarriesThePlanOnlyWhenArmedAndUtf8) {
  struct Case {
    std::optional<std::string> plan;
    bool armed;
    std::string frame;
  };
  // A plan that is not UTF-8 is left out, not repaired as report text is, and armed stays true.
  // With neither a plan nor armed, the result must equal kFallbackPlanFrame.
  const Case cases[] = {
      {R"({"a":1})", true, R"({"type":"plan","armed":true,"plan":"{\"a\":1}"})"},
      {R"({"a":1})", false, R"({"type":"plan","armed":false})"},
      {std::nullopt, true, R"({"type":"plan","armed":true})"},
      {std::nullopt, false, std::string(kFallbackPlanFrame)},
      {"\xff", true, R"({"type":"plan","armed":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodedPlanFrame(c.plan, c.armed), c.frame);
  }
}

TEST(EncodedPlanFrameTest, KeepsEveryNewlineOfThePlanInsideTheString) {
  // This plan has real line breaks. The frame must stay on one line, yet decoding has to return
  // the plan unchanged.
  const std::string frame = encodedPlanFrame("{\n\"a\": 1\n}", true);
  EXPECT_EQ(frame.find('\n'), std::string::npos);
  const auto message = SessionPlanMessage::decode(frame);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->plan, "{\n\"a\": 1\n}");
}

}  // namespace
}  // namespace brindlecove
