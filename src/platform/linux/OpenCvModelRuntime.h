#pragma once

#include "platform/ModelRuntime.h"

namespace brindlecove {

// The model runtime on OpenCV's DNN module. The model file holds ONNX bytes whose metadata
// names the class labels ("class_labels", a JSON array of names). The model takes one
// 1x3xSxS float picture, RGB in [0, 1], and gives one score per label.
//
// The prepared folder holds a copy of the model ("model.onnx") and "prepared.json" with
// the digest of the model file it came from and the input size; loading checks both, so a
// prepared folder never stands in for another release's model.
class OpenCvModelRuntime final : public ModelRuntime {
 public:
  static constexpr char kModelName[] = "model.onnx";
  static constexpr char kPreparedName[] = "prepared.json";

  OpenCvModelRuntime();

  std::expected<void, std::string> compile(const std::filesystem::path& artifact,
                                           const std::filesystem::path& compiled,
                                           int inputSize) const override;
  std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const std::filesystem::path& compiled,
      const std::string& artifactSha256) const override;
};

}  // namespace brindlecove
