/*
 * Checks how ScanInstruction::decode turns JSON into an instruction and what the instruction then
 * says about itself. Decoding is lenient inside an object, where a bad key falls back to its
 * default, and strict about the outermost value, which has to be an object. Most tests go through
 * decoded and compare whole instructions, so a key that disturbed another field would show.
 */
#include "core/pictures/ScanInstruction.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

using nlohmann::json;

// A failed decode is reported here and yields the defaults, so the caller can go on without
// reading an empty result.
ScanInstruction decoded(const std::string& text) {
  auto instruction = ScanInstruction::decode(json::parse(text));
  EXPECT_TRUE(instruction) << text;
  return instruction.value_or(ScanInstruction{});
}

TEST(ScanInstructionTest, AnEmptyObjectGivesTheDefaults) {
  const ScanInstruction instruction = decoded("{}");
  EXPECT_EQ(instruction, ScanInstruction{});
  EXPECT_FALSE(instruction.scanEnabled);
  EXPECT_EQ(instruction.version, 0);
  EXPECT_EQ(instruction.modelState, "model_not_ready");
  EXPECT_EQ(instruction.scanFolder, std::nullopt);
}

// Keys that are not known are ignored, at the top and inside model_release. The digest comes out
// in lower case.
TEST(ScanInstructionTest, ReadsEveryKey) {
  const ScanInstruction instruction = decoded(R"({
    "scan_enabled": true, "check_photos": true, "check_videos": false,
    "scan_folder": "/home/kid/Pictures", "listen_to": ["discord", "steam"],
    "listen_language": "en", "version": 12, "model_state": "accepted",
    "model_release": {"sha256": "ABCdef", "name": "ignored"}, "unknown": [1]
  })");
  EXPECT_EQ(instruction, (ScanInstruction{true,
                                          true,
                                          false,
                                          "/home/kid/Pictures",
                                          {"discord", "steam"},
                                          "en",
                                          12,
                                          "accepted",
                                          "abcdef"}));
  EXPECT_TRUE(instruction.modelAccepted());
  EXPECT_TRUE(instruction.asksForAScan());
}

TEST(ScanInstructionTest, AKeyOfTheWrongTypeTakesItsDefaultAlone) {
  // An integer too large for 64 bits reaches the decoder as a floating-point number, so those
  // beyond the limits saturate, while 3.5 and even 4.0 give the default 0. One wrong element drops
  // the whole listen_to list. Empty strings are kept and differ from a missing key. Lower-casing
  // reaches past ASCII.
  struct Case {
    std::string text;
    ScanInstruction expected;
  } cases[] = {
      {R"({"scan_enabled": "true", "version": 4})", {.version = 4}},
      {R"({"scan_enabled": 1, "check_photos": true})", {.checkPhotos = true}},
      {R"({"check_videos": null, "check_photos": 0})", {}},
      {R"({"version": 3.5, "scan_enabled": true})", {.scanEnabled = true}},
      {R"({"version": true})", {}},
      {R"({"version": "7"})", {}},
      {R"({"version": -3})", {.version = -3}},
      {R"({"version": 9223372036854775807})", {.version = INT64_MAX}},
      {R"({"version": -9223372036854775808})", {.version = INT64_MIN}},
      // Past the 64-bit limits a version saturates, as every number from outside does.
      {R"({"version": 9223372036854775808})", {.version = INT64_MAX}},
      {R"({"version": 18446744073709551615})", {.version = INT64_MAX}},
      {R"({"version": 18446744073709551616})", {.version = INT64_MAX}},
      {R"({"version": -9223372036854775809})", {.version = INT64_MIN}},
      {R"({"version": 1e300})", {.version = INT64_MAX}},
      {R"({"version": -1e300})", {.version = INT64_MIN}},
      {R"({"version": 4.0})", {}},
      {R"({"listen_to": ["a", 1, "b"], "listen_language": 5})", {}},
      {R"({"listen_to": "a"})", {}},
      {R"({"scan_folder": 5, "model_state": false})", {}},
      {R"({"scan_folder": ""})", {.scanFolder = ""}},
      {R"({"model_release": "abc"})", {}},
      {R"({"model_release": {"sha256": 5}})", {}},
      {R"({"model_release": {}})", {}},
      {R"({"model_release": {"sha256": ""}})", {.modelSha256 = ""}},
      {R"({"model_release": {"sha256": "ÄBC"}})", {.modelSha256 = "äbc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text), c.expected) << c.text;
  }
}

TEST(ScanInstructionTest, AnAnswerThatIsNotAnObjectFails) {
  // These are valid JSON, so parsing succeeds and the refusal comes from decode itself.
  for (const char* text : {"[]", "null", "\"settings\"", "3", "true"}) {
    EXPECT_FALSE(ScanInstruction::decode(json::parse(text))) << text;
  }
}

TEST(ScanInstructionTest, DerivedTruths) {
  // A model is accepted when its state is exactly "accepted", case included, and its digest is not
  // empty. Asking for a scan takes the switch, a folder name that is not empty and at least one
  // kind of file; it does not depend on the model, as the fifth row shows.
  struct Case {
    ScanInstruction instruction;
    bool accepted;
    bool asksForAScan;
  } cases[] = {
      {{.modelState = "accepted", .modelSha256 = "ab"}, true, false},
      {{.modelState = "Accepted", .modelSha256 = "ab"}, false, false},
      {{.modelState = "accepted", .modelSha256 = ""}, false, false},
      {{.modelState = "accepted"}, false, false},
      {{.scanEnabled = true, .checkVideos = true, .scanFolder = "/p"}, false, true},
      {{.scanEnabled = true, .checkPhotos = true, .scanFolder = ""}, false, false},
      {{.scanEnabled = true, .scanFolder = "/p"}, false, false},
      {{.checkPhotos = true, .scanFolder = "/p"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.instruction.modelAccepted(), c.accepted);
    EXPECT_EQ(c.instruction.asksForAScan(), c.asksForAScan);
  }
}

}  // namespace
}  // namespace brindlecove
