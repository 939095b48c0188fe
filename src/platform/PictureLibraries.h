#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PictureServices.h"

namespace brindlecove {

// What the picture module hands out: one maker per service, each returning an object the
// caller owns.
struct PictureModuleEntry {
  int version = 0;
  ImageDecoder* (*makeDecoder)() = nullptr;
  VideoFrames* (*makeFrames)() = nullptr;
  ModelRuntime* (*makeRuntime)() = nullptr;
};

inline constexpr int kPictureModuleVersion = 2;
inline constexpr char kPictureModuleSymbol[] = "brindlecove_picture_module";

// The picture services, kept in a module of their own so that only the roles that check
// pictures map the picture libraries (hundreds of them). The module is loaded the first
// time a service is used. When running as root it is loaded only from a file that root
// owns in folders only root can change; a module that fails that check or fails to load
// leaves the services unavailable: pictures do not decode and models do not load, with a
// sentence saying why.
class PictureLibraries final : public PictureServices {
 public:
  static constexpr char kModuleName[] = "brindlecove-pictures.so";

  // The module beside the running executable.
  static std::filesystem::path defaultModulePath();

  explicit PictureLibraries(std::filesystem::path modulePath = defaultModulePath());
  ~PictureLibraries() override;
  PictureLibraries(const PictureLibraries&) = delete;
  PictureLibraries& operator=(const PictureLibraries&) = delete;

  // Services that load the module on first use; they refer to this object.
  const ImageDecoder& decoder() const override;
  const VideoFrames& frames() const override;
  const ModelRuntime& runtime() const override;

  // Whether the module has been loaded (and loaded well).
  bool loaded() const;

  struct Services;

 private:
  class LazyDecoder;
  class LazyFrames;
  class LazyRuntime;

  // The loaded services, or the sentence saying why there are none.
  const Services* services() const;
  const std::string& failure() const;

  const std::filesystem::path modulePath_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Services> services_;
  mutable std::string failure_;
  std::unique_ptr<LazyDecoder> decoder_;
  std::unique_ptr<LazyFrames> frames_;
  std::unique_ptr<LazyRuntime> runtime_;
};

}  // namespace brindlecove
