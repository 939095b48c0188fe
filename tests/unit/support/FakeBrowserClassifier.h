/*
 * Stands in for a picture classifier in tests: the public fields hold the preset answers, and
 * classify() copies the bytes it is given into a list before handing back the preset verdict.
 * There is no lock, so calls and reads of the list must not overlap.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pictures/BrowserImageClassifying.h"

namespace brindlecove::testing {

// A classifier that answers as told and remembers the pictures it was given.
class FakeBrowserClassifier final : public BrowserImageClassifying {
 public:
  std::optional<ImageModelCard> card_;
  std::optional<std::string> reason_;
  std::optional<ImageVerdict> verdict_;
  // Mutable because classify() is const in the interface yet has to record.
  mutable std::vector<std::string> pictures_;

  std::optional<ImageModelCard> card() const override { return card_; }
  std::optional<std::string> unavailableReason() const override { return reason_; }
  std::optional<ImageVerdict> classify(std::span<const uint8_t> data) const override {
    pictures_.emplace_back(data.begin(), data.end());
    return verdict_;
  }
};

inline ImageModelCard measuredCard(std::string name = "Test model", std::string version = "2.1") {
  ImageModelCard card;
  card.name = std::move(name);
  card.version = std::move(version);
  card.measuredByThisProject = true;
  return card;
}

}  // namespace brindlecove::testing
