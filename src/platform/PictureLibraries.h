#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PictureServices.h"

namespace brindlecove {

class DecodeWorkerClient;

// What the picture module hands out: the model runtime, an object the caller owns.
struct PictureModuleEntry {
  int version = 0;
  ModelRuntime* (*makeRuntime)() = nullptr;
};

inline constexpr int kPictureModuleVersion = 3;
inline constexpr char kPictureModuleSymbol[] = "brindlecove_picture_module";

// The picture services. Pictures and videos are decoded only in the decode worker, a program
// of its own beside the agent started on the first decode (see DecodeWorkerClient). The model
// runtime is kept in a module of its own so that only the roles that check pictures map the
// picture libraries (hundreds of them); the module is loaded the first time the runtime is
// used. When running as root both are used only from files that root owns in folders only
// root can change; a module that fails that check or fails to load leaves models unavailable
// with a sentence saying why, a worker that fails it leaves every picture unreadable.
class PictureLibraries final : public PictureServices {
 public:
  static constexpr char kModuleName[] = "brindlecove-pictures.so";
  static constexpr char kDecoderName[] = "brindlecove-decoder";

  // The module and the decoder beside the running executable.
  static std::filesystem::path defaultModulePath();
  static std::filesystem::path defaultDecoderPath();

  explicit PictureLibraries(std::filesystem::path modulePath = defaultModulePath(),
                            std::filesystem::path decoderPath = defaultDecoderPath());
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
  class LazyRuntime;

  // The loaded services, or the sentence saying why there are none.
  const Services* services() const;
  const std::string& failure() const;

  const std::filesystem::path modulePath_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Services> services_;
  mutable std::string failure_;
  std::unique_ptr<DecodeWorkerClient> decoding_;
  std::unique_ptr<LazyRuntime> runtime_;
};

}  // namespace brindlecove
