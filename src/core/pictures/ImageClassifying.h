#pragma once

#include <optional>
#include <string>

#include "core/pictures/ImageModelCard.h"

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
  // The verdict for a picture file; none when it cannot be read or classified.
  virtual std::optional<ImageVerdict> classify(const std::string& path) const = 0;
  // The verdict for the video's frame at `seconds`; none when no frame can be taken there.
  virtual std::optional<ImageVerdict> classifyFrame(const std::string& path,
                                                    double seconds) const = 0;
};

}  // namespace brindlecove
