#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/pictures/ImageModelCard.h"
#include "core/pictures/VideoRead.h"

namespace brindlecove {

// The classifier's answer for one picture or one video frame.
struct ImageVerdict {
  bool flagged = false;   // the flag label reached the card's threshold
  double confidence = 0;  // the model's confidence for the flag label
  std::string label;      // the label the model ranked first

  friend bool operator==(const ImageVerdict&, const ImageVerdict&) = default;
};

// An image classifier, as the scan pass and the browser host see it.
class ImageClassifying {
 public:
  virtual ~ImageClassifying() = default;
  // The card of the model in use; none when no usable model is installed.
  virtual std::optional<ImageModelCard> card() const = 0;
  // Why no model can be used; none while one can.
  virtual std::optional<std::string> unavailableReason() const = 0;
  // The verdict for a picture held in memory; none when it cannot be read or classified.
  virtual std::optional<ImageVerdict> classify(std::span<const uint8_t> picture) const = 0;
  // The verdict for the frame at `seconds` of the video open on `video` (a descriptor of a
  // regular file); `missing` when no frame can be taken there or it gets no verdict, `failed`
  // when the video's decode failed.
  virtual VideoRead<ImageVerdict> classifyFrame(int video, double seconds) const = 0;
};

}  // namespace brindlecove
