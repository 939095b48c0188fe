#include "core/pictures/ImageTextCheck.h"

namespace brindlecove {

ImageTextCheck::ImageTextCheck()
    : ImageTextCheck(true, std::make_shared<NoLocalTextClassifier>()) {}

ImageTextCheck::ImageTextCheck(bool ocrAvailable,
                               std::shared_ptr<const LocalTextSafetyClassifying> classifier)
    : ocrAvailable_(ocrAvailable), classifier_(std::move(classifier)) {}

bool ImageTextCheck::checksText() const {
  return ocrAvailable_ && !classifier_->unavailableReason();
}

std::string ImageTextCheck::status() const {
  if (!ocrAvailable_) {
    return kOcrUnavailableStatus;
  }
  if (std::optional<std::string> reason = classifier_->unavailableReason()) {
    return *reason;
  }
  return kCheckedStatus;
}

std::optional<TextSafetyVerdict> ImageTextCheck::inspect(const Recognize& recognize) const {
  if (!checksText()) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::string>> lines = recognize();
  if (!lines || lines->empty()) {
    return std::nullopt;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) {
      joined += '\n';
    }
    joined += (*lines)[i];
  }
  return classifier_->classify(joined);
}

}  // namespace brindlecove
