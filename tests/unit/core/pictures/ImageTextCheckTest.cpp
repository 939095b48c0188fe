#include "core/pictures/ImageTextCheck.h"

#include <gtest/gtest.h>

#include "core/pictures/GameChatListening.h"

namespace brindlecove {
namespace {

// A classifier that is available and flags every text, remembering what it was given.
class FlaggingClassifier final : public LocalTextSafetyClassifying {
 public:
  std::optional<std::string> unavailableReason() const override { return std::nullopt; }
  std::optional<TextSafetyVerdict> classify(const std::string& text) const override {
    seen.push_back(text);
    return TextSafetyVerdict{true, 0.9, "unsafe"};
  }
  mutable std::vector<std::string> seen;
};

struct Recognizer {
  std::optional<std::vector<std::string>> lines;
  int calls = 0;
  ImageTextCheck::Recognize function() {
    return [this] {
      ++calls;
      return lines;
    };
  }
};

TEST(ImageTextCheckTest, SystemCheckNeverRecognisesText) {
  const ImageTextCheck check;
  Recognizer recognizer{std::vector<std::string>{"hello"}};
  EXPECT_EQ(check.status(), "ocr available, text classifier unavailable on macOS");
  EXPECT_FALSE(check.checksText());
  EXPECT_EQ(check.inspect(recognizer.function()), std::nullopt);
  EXPECT_EQ(recognizer.calls, 0);
  EXPECT_EQ(NoLocalTextClassifier().classify("anything"), std::nullopt);
}

TEST(ImageTextCheckTest, StatusNamesWhatIsMissing) {
  const auto available = std::make_shared<FlaggingClassifier>();
  const auto none = std::make_shared<NoLocalTextClassifier>();
  const struct {
    bool ocr;
    std::shared_ptr<const LocalTextSafetyClassifying> classifier;
    const char* status;
    bool checks;
  } cases[] = {
      {false, available, "ocr unavailable on this Mac", false},
      {false, none, "ocr unavailable on this Mac", false},
      {true, none, "ocr available, text classifier unavailable on macOS", false},
      {true, available, "ocr available, text in pictures is checked on this Mac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const ImageTextCheck check(c.ocr, c.classifier);
    EXPECT_EQ(check.status(), c.status);
    EXPECT_EQ(check.checksText(), c.checks);
  }
}

TEST(ImageTextCheckTest, AvailableClassifierJudgesTheJoinedLines) {
  const auto classifier = std::make_shared<FlaggingClassifier>();
  const ImageTextCheck check(true, classifier);

  Recognizer noText{std::vector<std::string>{}};
  EXPECT_EQ(check.inspect(noText.function()), std::nullopt);
  Recognizer failed{std::nullopt};
  EXPECT_EQ(check.inspect(failed.function()), std::nullopt);
  EXPECT_TRUE(classifier->seen.empty());

  Recognizer lines{std::vector<std::string>{"first", "second"}};
  EXPECT_EQ(check.inspect(lines.function()), (TextSafetyVerdict{true, 0.9, "unsafe"}));
  EXPECT_EQ(classifier->seen, std::vector<std::string>{"first\nsecond"});
}

TEST(ImageTextCheckTest, GameChatListeningIsNotSupported) {
  EXPECT_STREQ(GameChatListening::status(), "game-chat listening is not supported on macOS yet");
}

}  // namespace
}  // namespace brindlecove
