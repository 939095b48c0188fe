#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// What the model's makers measured, at the threshold the model is used with.
struct ImageModelMeasurement {
  // The flag label's probability at or above which a picture is flagged; in (0, 1).
  double threshold = 0;
  std::optional<double> accuracy;  // a fraction: 0.934, not 93.4
  std::optional<double> precision;
  std::optional<double> recall;
  std::optional<double> auc;
  std::string evaluatedOn = "not stated";

  friend bool operator==(const ImageModelMeasurement&, const ImageModelMeasurement&) = default;
};

// The card that comes with every image model: what it is, where it comes from, how to feed
// it and what is known about how well it works. No model is used without one.
struct ImageModelCard {
  // Why a card was not accepted: a sentence shown or reported unchanged.
  struct Refusal {
    std::string reason;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };

  std::string name;
  std::string version;
  std::string licence;
  std::string dataLicence;
  std::string source;
  int inputSize = 0;  // edge of the square input picture, 16 to 2048
  std::array<double, 3> mean{};
  std::array<double, 3> std{};  // none of them zero
  std::vector<std::string> labels;
  std::string flagLabel;  // one of labels
  ImageModelMeasurement measured;
  std::vector<std::string> limitations;
  std::string sha256;  // of the weights file, lowercase hexadecimal
  bool measuredByThisProject = false;

  // Parses and checks card.json; the first rule that fails gives the refusal.
  static std::expected<ImageModelCard, Refusal> read(std::string_view json);

  // Whether the SHA-256 of the file at `path` is `sha256`.
  bool matches(const std::string& path) const;

  // One sentence about the model for a person.
  std::string provenance() const;

  friend bool operator==(const ImageModelCard&, const ImageModelCard&) = default;
};

}  // namespace brindlecove
