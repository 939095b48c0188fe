#pragma once

#include "core/pictures/ImageClassifying.h"

namespace brindlecove {

// The classifier of a computer without a model: it never gives a verdict.
class NoImageClassifier final : public ImageClassifying {
 public:
  static constexpr const char* reason =
      "No picture-checking model is installed on this computer, so nothing is being checked. "
      "This is not the same as having found nothing.";

  std::optional<ImageModelCard> card() const override { return std::nullopt; }
  std::optional<std::string> unavailableReason() const override { return reason; }
  std::optional<ImageVerdict> classify(std::span<const uint8_t>) const override {
    return std::nullopt;
  }
  VideoRead<ImageVerdict> classifyFrame(int, double) const override {
    return std::unexpected(VideoMiss::missing);
  }
};

}  // namespace brindlecove
