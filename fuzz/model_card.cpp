// The image model's card: a card is either refused with a sentence or accepted holding
// every property the model store and the classifier rely on.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/pictures/ImageModelCard.h"
#include "core/base/Text.h"

// Reads the input as a card and takes one of two paths: a refusal only has to give a reason, while
// an accepted card has each property checked in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto card = ImageModelCard::read(json);
  if (!card) {
    FUZZ_CHECK(!card.error().reason.empty());
    return 0;
  }
  // Reading the same bytes twice must give equal cards, so no state may carry over between reads.
  FUZZ_CHECK(ImageModelCard::read(json) == card);
  for (const std::string* field : {&card->name, &card->version, &card->licence, &card->dataLicence,
                                   &card->source, &card->sha256}) {
    FUZZ_CHECK(!field->empty());
  }
  FUZZ_CHECK(text::lowercased(card->sha256) == card->sha256);
  FUZZ_CHECK(card->inputSize >= 16 && card->inputSize <= 2048);
  // Both ends are excluded, and a NaN fails too because it compares false.
  FUZZ_CHECK(card->measured.threshold > 0 && card->measured.threshold < 1);
  for (int i = 0; i < 3; ++i) {
    // Finiteness needs its own check: NaN != 0 is true, so the zero test below would let NaN
    // through.
    FUZZ_CHECK(std::isfinite(card->mean[i]) && std::isfinite(card->std[i]));
    FUZZ_CHECK(card->std[i] != 0);
  }
  FUZZ_CHECK(card->labels.size() >= 2);
  FUZZ_CHECK(std::find(card->labels.begin(), card->labels.end(), card->flagLabel) !=
             card->labels.end());
  FUZZ_CHECK(!card->limitations.empty());
  // none_of holds for an empty list, hence the separate emptiness check before it.
  FUZZ_CHECK(std::none_of(card->limitations.begin(), card->limitations.end(),
                          [](const std::string& item) { return item.empty(); }));
  const std::string provenance = card->provenance();
  // An empty name would be found in any text; the non-empty check above gives this search its
  // meaning.
  FUZZ_CHECK(provenance.find(card->name) != std::string::npos);
  return 0;
}
