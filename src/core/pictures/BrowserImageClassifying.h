#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/pictures/ImageClassifying.h"
#include "core/pictures/ImageModelCard.h"

namespace brindlecove {

// What the browser picture check needs of a classifier.
class BrowserImageClassifying {
 public:
  virtual ~BrowserImageClassifying() = default;
  // The card of the model in use.
  virtual std::optional<ImageModelCard> card() const = 0;
  // Why the model cannot be used, when it cannot.
  virtual std::optional<std::string> unavailableReason() const = 0;
  // The verdict for one encoded picture; none when it could not be read or classified.
  virtual std::optional<ImageVerdict> classify(std::span<const uint8_t> data) const = 0;
};

}  // namespace brindlecove
