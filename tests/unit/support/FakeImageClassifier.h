#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pictures/ImageClassifying.h"

namespace brindlecove::testing {

// A classifier that answers through the functions a test sets and writes down every call:
// "path" for a picture, "path@seconds" for a frame.
class FakeImageClassifier final : public ImageClassifying {
 public:
  using Picture = std::function<std::optional<ImageVerdict>(const std::string& path)>;
  using Frame = std::function<std::optional<ImageVerdict>(const std::string& path, double)>;

  std::optional<ImageModelCard> modelCard;
  std::optional<std::string> reason;
  Picture onPicture = [](const std::string&) { return ImageVerdict{false, 0.1, "safe"}; };
  Frame onFrame = [](const std::string&, double) { return ImageVerdict{false, 0.1, "safe"}; };

  std::optional<ImageModelCard> card() const override { return modelCard; }
  std::optional<std::string> unavailableReason() const override { return reason; }
  std::optional<ImageVerdict> classify(const std::string& path) const override {
    record(path);
    return onPicture(path);
  }
  std::optional<ImageVerdict> classifyFrame(const std::string& path,
                                            double seconds) const override {
    record(path + "@" + std::to_string(seconds));
    return onFrame(path, seconds);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(gate_);
    return calls_;
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(gate_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex gate_;
  mutable std::vector<std::string> calls_;
};

}  // namespace brindlecove::testing
