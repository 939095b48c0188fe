/*
 * Checks which of a platform's supported languages are chosen for text recognition.
 */
#include "platform/TextRecognizer.h"

#include <gtest/gtest.h>

namespace brindlecove {
namespace {

using Languages = std::vector<std::string>;

TEST(TextRecognizerTest, AsksForTheWantedLanguagesThePlatformSupports) {
  const struct {
    Languages supported;
    Languages chosen;
  } cases[] = {
      {{"fr-FR", "de-DE"}, {}},  // empty: the platform's default languages
      {{"fr-FR", "en-US"}, {"en-US"}},
      {{"tr-TR", "en-US", "fr-FR"}, {"en-US", "tr-TR"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Order matters too: tr-TR is listed before en-US in the third case but comes out after it.
    EXPECT_EQ(TextRecognizer::wantedLanguages(c.supported), c.chosen);
  }
}

}  // namespace
}  // namespace brindlecove
