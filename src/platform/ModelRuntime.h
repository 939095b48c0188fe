#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/DecodedImage.h"

namespace brindlecove {

// One class label and the model's confidence in it.
struct ModelObservation {
  std::string identifier;
  float confidence = 0;

  friend bool operator==(const ModelObservation&, const ModelObservation&) = default;
};

// A prepared model, ready to classify pictures.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
  // One observation per class label, in the model's label order. The picture is stretched
  // to the model's input size (nothing cropped, aspect ratio not kept). Errors are
  // sentences for a person.
  virtual std::expected<std::vector<ModelObservation>, std::string> classify(
      const DecodedImage& image) const = 0;
};

// The platform's machine-learning runtime: prepares ("compiles") a downloaded model file
// into a folder beside it, and loads that folder.
class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;
  // Prepares the model file at `artifact` for pictures of `inputSize` x `inputSize` and
  // writes the prepared folder `compiled`, which must not exist yet, all at once.
  virtual std::expected<void, std::string> compile(const std::filesystem::path& artifact,
                                                   const std::filesystem::path& compiled,
                                                   int inputSize) const = 0;
  // Loads the prepared folder; it must have been made from the model file whose SHA-256 is
  // `artifactSha256`.
  virtual std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const std::filesystem::path& compiled,
      const std::string& artifactSha256) const = 0;
};

}  // namespace brindlecove
