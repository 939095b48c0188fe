#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/pictures/ImageClassifying.h"
#include "support/MemoryFile.h"

namespace brindlecove::testing {

// A classifier that answers through the functions a test sets and writes down every call by
// the content it was shown: "content" for a picture, "content@seconds" for a video's frame
// (the video read through the descriptor it was given).
class FakeImageClassifier final : public ImageClassifying {
 public:
  using Picture = std::function<std::optional<ImageVerdict>(const std::string& content)>;
  using Frame = std::function<VideoRead<ImageVerdict>(const std::string& content, double)>;

  std::optional<ImageModelCard> modelCard;
  std::optional<std::string> reason;
  Picture onPicture = [](const std::string&) { return ImageVerdict{false, 0.1, "safe"}; };
  Frame onFrame = [](const std::string&, double) { return ImageVerdict{false, 0.1, "safe"}; };

  std::optional<ImageModelCard> card() const override { return modelCard; }
  std::optional<std::string> unavailableReason() const override { return reason; }
  std::optional<ImageVerdict> classify(std::span<const uint8_t> picture) const override {
    const std::string content(picture.begin(), picture.end());
    record(content);
    return onPicture(content);
  }
  VideoRead<ImageVerdict> classifyFrame(int video, double seconds) const override {
    const std::string content = contentOf(video);
    record(content + "@" + std::to_string(seconds));
    return onFrame(content, seconds);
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
