#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/pictures/BrowserImageClassifying.h"
#include "core/pictures/ImageModelCard.h"
#include "core/server/AgentSettings.h"
#include "platform/NativeHostDirectories.h"
#include "platform/PictureServices.h"

namespace brindlecove {

// The process role that answers the family's browser extension: the browser starts the
// agent with the extension's origin, and the host serves picture checks over standard input
// and output with the model the family's server has accepted.
class BrowserPictureHost final : public BrowserImageClassifying {
 public:
  static constexpr char kDefaultModelDirectory[] =
      "/Library/Application Support/Brindlecove/image-model";
  static constexpr char kManifestDescription[] =
      "Brindlecove: checks pictures on this computer for the Brindlecove browser extension";
  static constexpr char kNoModel[] = "no picture model is installed";
  static constexpr char kNotMeasured[] = "this model has not been measured by Brindlecove";
  static constexpr char kNotServed[] = "waiting for a validated safety model";

  using Classify = std::function<std::optional<ImageVerdict>(std::span<const uint8_t>)>;
  // Builds the host for a model directory.
  using Loader = std::function<BrowserPictureHost(const std::filesystem::path&)>;

  BrowserPictureHost() = default;
  BrowserPictureHost(std::optional<ImageModelCard> card,
                     std::optional<std::string> unavailableReason,
                     Classify classifier = nullptr)
      : card_(std::move(card)),
        unavailableReason_(std::move(unavailableReason)),
        classifier_(std::move(classifier)) {}

  std::optional<ImageModelCard> card() const override { return card_; }
  std::optional<std::string> unavailableReason() const override { return unavailableReason_; }
  std::optional<ImageVerdict> classify(std::span<const uint8_t> data) const override;

  // Serves the browser on standard input and output with the model in the settings' model
  // directory, checked through `pictures`: 2 when the origin is not an allowed extension,
  // else 0 after serving.
  static int serve(const std::string& origin,
                   const AgentSettings& settings,
                   std::shared_ptr<const PictureServices> pictures);

  // The host for the model in `modelDirectory`, checking pictures through `pictures`: the
  // active release when it is measured, the server has accepted it and it loads; otherwise
  // a reason. `modelOwner` may own the folder besides root.
  static BrowserPictureHost load(const std::filesystem::path& modelDirectory,
                                 std::shared_ptr<const PictureServices> pictures,
                                 uid_t modelOwner = 0);

  // Serves the browser on `input` and `output` with the host `loader` builds: 2 when the
  // origin is not an allowed extension (nothing read or written), else 0 once the input has
  // ended or a frame was broken.
  static int serve(const std::string& origin,
                   const AgentSettings& settings,
                   int input,
                   int output,
                   const Loader& loader);

  // Writes the host manifest allowing `extensionIds` into each browser's folder; gives the
  // paths written, Chrome's first. Stops at the first failure.
  static std::expected<std::vector<std::filesystem::path>, std::error_code> installManifests(
      const std::filesystem::path& executable,
      const std::vector<std::string>& extensionIds,
      const NativeHostDirectories& directories);

  // The manifest's text, pretty-printed with sorted keys.
  static std::string manifest(const std::filesystem::path& executable,
                              const std::vector<std::string>& extensionIds);

 private:
  std::optional<ImageModelCard> card_;
  std::optional<std::string> unavailableReason_;
  Classify classifier_;
};

}  // namespace brindlecove
