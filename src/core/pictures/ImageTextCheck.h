#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlecove {

// A local classifier's judgement of a text.
struct TextSafetyVerdict {
  bool flagged = false;
  double confidence = 0;
  std::string label;

  friend bool operator==(const TextSafetyVerdict&, const TextSafetyVerdict&) = default;
};

// A text-safety classifier that runs on this computer.
class LocalTextSafetyClassifying {
 public:
  virtual ~LocalTextSafetyClassifying() = default;
  // Why it cannot be used; none when it can.
  virtual std::optional<std::string> unavailableReason() const = 0;
  virtual std::optional<TextSafetyVerdict> classify(const std::string& text) const = 0;
};

// The only text classifier there is: always unavailable.
class NoLocalTextClassifier final : public LocalTextSafetyClassifying {
 public:
  std::optional<std::string> unavailableReason() const override {
    return "ocr available, text classifier unavailable on macOS";
  }
  std::optional<TextSafetyVerdict> classify(const std::string&) const override {
    return std::nullopt;
  }
};

// Where text found in a picture would be judged. With no local classifier the check ends
// before any text is recognised.
class ImageTextCheck {
 public:
  static constexpr char kClassifierUnavailableStatus[] =
      "ocr available, text classifier unavailable on macOS";
  static constexpr char kOcrUnavailableStatus[] = "ocr unavailable on this Mac";
  static constexpr char kCheckedStatus[] = "ocr available, text in pictures is checked on this Mac";

  // The lines of text in the picture at hand, or none.
  using Recognize = std::function<std::optional<std::vector<std::string>>()>;

  // The system's own: text can be recognised, and no classifier judges it.
  ImageTextCheck();
  ImageTextCheck(bool ocrAvailable, std::shared_ptr<const LocalTextSafetyClassifying> classifier);

  bool ocrAvailable() const { return ocrAvailable_; }
  bool checksText() const;
  std::string status() const;
  // The classifier's verdict on the picture's text; `recognize` is called only when text
  // is checked at all.
  std::optional<TextSafetyVerdict> inspect(const Recognize& recognize) const;

 private:
  bool ocrAvailable_;
  std::shared_ptr<const LocalTextSafetyClassifying> classifier_;
};

}  // namespace brindlecove
