/*
 * Checks how session reports and plan messages turn into JSON frames and back. Report tests hold
 * exact texts and tables of frames that must or must not decode. Plan tests measure the project's
 * own escaping and decoding against the JSON library, whose answer counts as the right one. For
 * decoding, RandomFrames builds a frame, decodedByTheLibrary gives the expected message or
 * nullopt, and SessionPlanMessage::decode must return the same.
 */
#include "core/session/SessionChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/JsonRead.h"

namespace brindlecove {
namespace {

TEST(SessionReportTest, EncodesCompactlyInFieldOrderLeavingOutWhatIsMissing) {
  const SessionReport hello{.type = "hello", .user = "ada"};
  EXPECT_EQ(hello.encoded(), R"({"type":"hello","user":"ada"})");

  // The name holds a real newline, while the raw string below expects a backslash and an n.
  // Decoding must turn them back, or the round trip at the end would not be equal.
  const SessionReport apps{.type = "apps",
                           .user = "ada",
                           .apps = std::vector<SessionApp>{{"org.gnome.Calculator", "Calc\n"}},
                           .foreground = "org.gnome.Calculator"};
  EXPECT_EQ(apps.encoded(),
            R"({"type":"apps","user":"ada","apps":[{"bundle":"org.gnome.Calculator",)"
            R"("name":"Calc\n"}],"foreground":"org.gnome.Calculator"})");
  EXPECT_EQ(SessionReport::decode(apps.encoded()), apps);
}

TEST(SessionReportTest, RepairsTextThatIsNotUtf8RatherThanFailing) {
  const SessionReport report{.type = "apps", .apps = std::vector<SessionApp>{{"x", "bad\xff"}}};
  const auto decoded = SessionReport::decode(report.encoded());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->apps->at(0).name, "bad\xEF\xBF\xBD");
}

TEST(SessionReportTest, DecodesOnlyObjectsWithTheRequiredKeysOfTheirTypes) {
  struct Case {
    std::string frame;
    bool decodes;
  };
  // Key order and unknown keys do not matter, null counts as missing for the optional keys, and
  // any string will do as the type. One app without a name, or with a number for it, spoils the
  // whole report rather than just that entry.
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
  // The plan travels as a string holding JSON, so an object in its place is refused. Armed must be
  // a real boolean: 1 is refused, as is a missing key. A message of type other decodes too, so
  // checking the type is left to the caller.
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
  // Armed is written as given even when the plan is dropped: the byte 0xFF with armed true yields
  // the same frame as no plan at all. Unlike the text of a report, a plan that is not UTF-8 is
  // left out, not repaired.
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

// The daemon escapes plans itself, a word at a time: every byte value, at every place in a
// word and in the tail, must come out as the JSON library writes it.
TEST(EncodedPlanFrameTest, EscapesAsTheJsonLibraryDoes) {
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) {
    everyAscii += static_cast<char>(c);
  }
  std::vector<std::string> plans = {"",
                                    "\"",
                                    "\\",
                                    "\x01",
                                    "\x7f",
                                    "plain text, no escapes at all",
                                    R"({"a":"b\"c"})",
                                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
                                    everyAscii};
  // Rotating by 1 to 8 puts each byte at every offset of an eight-byte word: the quote, byte 34,
  // sits at offset 2 unrotated, at 1 after a shift of 1 and at 0 after 2. The second plan sets
  // four bytes that need escaping behind 1 to 8 plain ones.
  for (std::size_t shift = 1; shift < 9; ++shift) {
    plans.push_back(everyAscii.substr(shift) + everyAscii.substr(0, shift));
    plans.push_back(std::string(shift, 'x') + "\"\x1f\\\t" + std::string(shift, 'y'));
  }
  for (const auto& plan : plans) {
    // The ordered type is needed because the comparison is byte for byte: the default json type
    // sorts its keys and would put armed first.
    const nlohmann::ordered_json library = {{"type", "plan"}, {"armed", true}, {"plan", plan}};
    EXPECT_EQ(encodedPlanFrame(plan, true), library.dump()) << plan;
  }
}

TEST(EncodedPlanFrameTest, KeepsEveryNewlineOfThePlanInsideTheString) {
  const std::string frame = encodedPlanFrame("{\n\"a\": 1\n}", true);
  // A raw newline ends a frame on the stream, so one inside the plan would cut the message in two.
  EXPECT_EQ(frame.find('\n'), std::string::npos);
  const auto message = SessionPlanMessage::decode(frame);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->plan, "{\n\"a\": 1\n}");
}

// What a plan frame says as the JSON library reads it: the plain reading the one-pass decoder
// must agree with, frame for frame.
std::optional<SessionPlanMessage> decodedByTheLibrary(std::string_view frame) {
  const auto value = json_read::parse(frame);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto type = value->find("type");
  const auto armed = value->find("armed");
  const auto plan = value->find("plan");
  if (type == value->end() || !type->is_string() || armed == value->end() || !armed->is_boolean() ||
      (plan != value->end() && !plan->is_null() && !plan->is_string())) {
    return std::nullopt;
  }
  SessionPlanMessage message{type->get<std::string>(), armed->get<bool>(), std::nullopt};
  if (plan != value->end() && plan->is_string()) {
    message.plan = plan->get<std::string>();
  }
  return message;
}

// Frames of the daemon's shape and near it: strings full of escapes, broken UTF-8 and control
// bytes, repeated keys, values of other types, nesting, stray bytes; then mutated at random.
class RandomFrames {
 public:
  // A fixed seed repeats the same frames within one build. Another compiler or standard library
  // may give others, since the language does not fix the order in which operands such as the
  // space() calls are evaluated, nor the exact results of the distribution and of shuffle.
  explicit RandomFrames(uint32_t seed) : random_(seed) {}

  // Gives 0 to count - 1, so count must be at least 1. As a condition, pick(8) != 0 holds seven
  // times in eight.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  std::string frame() {
    // The two keys with escapes read as type and plan once unescaped, so a decoder that compared
    // raw key bytes would miss them. The rest must be ignored, even where they differ from a
    // wanted key by case or one letter.
    static const char* const kOtherKeys[] = {"other",      "typ", "\\u0074ype",
                                             "pl\\u0061n", "",    "ARMED"};
    std::vector<std::string> members;
    // Mostly the keys a message needs, with values of their types; sometimes not.
    if (pick(8) != 0) {
      members.push_back(member("\"type\"", pick(6) ? "\"" + text() + "\"" : value()));
    }
    if (pick(8) != 0) {
      members.push_back(member("\"armed\"", pick(6) ? (pick(2) ? "true" : "false") : value()));
    }
    if (pick(3) != 0) {
      members.push_back(member("\"plan\"", pick(6) ? "\"" + text() + "\"" : value()));
    }
    for (int n = pick(3); n > 0; --n) {
      members.push_back(
          member("\"" + std::string(kOtherKeys[pick(std::size(kOtherKeys))]) + "\"", value()));
    }
    // Repeats a member word for word, so a key can occur twice. The emptiness test comes first
    // because pick(0) has no valid range.
    if (!members.empty() && pick(6) == 0) {
      members.push_back(members[static_cast<std::size_t>(pick(static_cast<int>(members.size())))]);
    }
    std::shuffle(members.begin(), members.end(), random_);
    std::string frame = pick(20) == 0 ? "\xEF\xBB\xBF" : "";
    frame += space() + "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      frame += (i > 0 ? "," : "") + members[i];
    }
    frame += space() + "}" + space();
    if (pick(20) == 0) {
      frame += pick(2) ? "x" : "{}";
    }
    return pick(4) == 0 ? mutated(frame) : frame;
  }

 private:
  std::string member(const std::string& key, const std::string& value) {
    // Each of the four space() calls has one chance in forty of a byte JSON does not allow there,
    // which spoils about one member in ten.
    return space() + key + space() + ":" + space() + value + space();
  }

  std::string space() {
    static const char* const kSpace[] = {"", "", "", " ", "\t", "\r\n"};
    if (pick(40) == 0) {
      return pick(2) ? "\f" : "\v";  // not JSON white space
    }
    return kSpace[pick(std::size(kSpace))];
  }

  std::string value() {
    // The nested object has a plan key that must not be taken for the outer frame's. The words
    // tru, nul and True are not JSON, and 1e999 follows the grammar but is too large for a double.
    static const char* const kOthers[] = {
        "true", "false", "null", "0",   "-1.5e3", "1e999", "[]",
        "{}",   "[[1]]", "tru",  "nul", "True",   "\"\"",  "{\"plan\":\"x\"}"};
    if (pick(3) != 0) {
      return "\"" + text() + "\"";
    }
    if (pick(4) == 0) {
      return encodedPlanFrame(text(), true);  // a whole frame as a value
    }
    return kOthers[pick(std::size(kOthers))];
  }

  // JSON string contents: plain runs longer and shorter than a word, every escape, surrogate
  // pairs whole and broken, UTF-8 well-formed and not, raw control bytes. Mostly sound.
  std::string text() {
    if (pick(4) != 0) {
      return sound();
    }
    static const char* const kPieces[] = {
        "a",
        "plan",
        "{\\\"app_rules\\\":[]}",
        "0123456789abcdefghij",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b\\f\\n\\r\\t",
        "\\u0041",
        "\\u00e9",
        "\\u20AC",
        "\\uD83D\\uDE00",
        "\\uD83D",
        "\\uDE00",
        "\\uD83Dx",
        "\\u12",
        "\\x",
        "\\",
        "\\u0000",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xC0\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xE0\x80",
        "\xFF",
        "\xC3",
        "\x7F",
        "\x01",
        "\t",
        "\"",
    };
    std::string text;
    for (int n = pick(12); n > 0; --n) {
      text += kPieces[pick(std::size(kPieces))];
    }
    return text;
  }

  std::string sound() {
    // Each piece is complete in itself, so any sequence of them is valid string contents. With
    // broken texts alone, few frames would decode and the lower bound in the random test could
    // fail.
    static const char* const kPieces[] = {"a",
                                          "plan",
                                          "{\\\"app_rules\\\":[]}",
                                          "0123456789abcdefghij",
                                          "\\\"",
                                          "\\\\",
                                          "\\n",
                                          "\\u00e9",
                                          "\\uD83D\\uDE00",
                                          "\xC3\xA9",
                                          "\x7F"};
    std::string text;
    for (int n = pick(12); n > 0; --n) {
      text += kPieces[pick(std::size(kPieces))];
    }
    return text;
  }

  std::string mutated(std::string frame) {
    static const char kAlphabet[] = "{}[]\",:\\u0aftn \x80\xff";
    // Makes one to three edits. An erase can empty the frame, and the loop must then stop before
    // pick(0); erase itself clips a length that runs past the end.
    for (int n = 1 + pick(3); n > 0 && !frame.empty(); --n) {
      const auto at = static_cast<std::size_t>(pick(static_cast<int>(frame.size())));
      switch (pick(3)) {
        case 0:
          frame[at] = kAlphabet[pick(sizeof kAlphabet - 1)];
          break;
        case 1:
          frame.erase(at, 1 + static_cast<std::size_t>(pick(4)));
          break;
        default:
          frame.insert(at, 1, kAlphabet[pick(sizeof kAlphabet - 1)]);
      }
    }
    return frame;
  }

  // One engine serves every method, so adding or removing a single pick() changes all the frames
  // after it.
  std::mt19937 random_;
};

TEST(SessionPlanMessageTest, ReadsEveryFrameAsTheJsonLibraryDoes) {
  RandomFrames random(104);
  // Counts the frames that give a message. The bounds below, 5 and 95 percent of 60000, guard the
  // generator: a change to its odds can break them while the decoder still agrees with the
  // library.
  int decoded = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string frame = random.frame();
    const auto expected = decodedByTheLibrary(frame);
    ASSERT_EQ(SessionPlanMessage::decode(frame), expected) << frame;
    decoded += expected ? 1 : 0;
  }
  // The cases must reach both answers often.
  EXPECT_GT(decoded, 3000);
  EXPECT_LT(decoded, 57000);
}

TEST(SessionPlanMessageTest, ReadsBackEveryPlanTheDaemonWrites) {
  RandomFrames random(105);
  // The NUL is appended as a char because a literal converted to std::string ends at its first
  // NUL. The long run puts a quote after 70000 plain bytes, and the nine backslashes are one more
  // than an eight-byte word holds.
  const std::string plans[] = {
      "",
      "{}",
      R"({"app_rules":[{"package_name":"org.example.Game","action":"block"}]})",
      std::string("quote \" backslash \\ slash / controls \x01\x1f\x7f\b\f\n\r\t nul ") + '\0' +
          " \u00E9\u20AC\U0001F600 end",
      std::string(70000, 'p') + "\"",
      std::string(9, '\\')};
  for (const std::string& plan : plans) {
    const auto message = SessionPlanMessage::decode(encodedPlanFrame(plan, true));
    ASSERT_TRUE(message) << plan;
    EXPECT_EQ(message->plan, plan);
    EXPECT_TRUE(message->armed);
  }
}

}  // namespace
}  // namespace brindlecove
