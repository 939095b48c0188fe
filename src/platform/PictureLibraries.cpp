#include "platform/PictureLibraries.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <system_error>

#include "core/base/FolderChain.h"

namespace brindlecove {

namespace fs = std::filesystem;

struct PictureLibraries::Services {
  std::unique_ptr<ImageDecoder> decoder;
  std::unique_ptr<VideoFrames> frames;
  std::unique_ptr<ModelRuntime> runtime;
};

namespace {

// Root's code must come from a file only root can change: the file and each folder above
// it owned by root and not writable by group or others (a folder above may be sticky).
// Gives the file's real path, the one checked, so that what is loaded is what was checked.
std::expected<fs::path, std::string> trustedPath(const fs::path& module) {
  std::error_code error;
  const fs::path real = fs::canonical(module, error);
  if (error) {
    return std::unexpected("the picture module " + module.string() + " is missing");
  }
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("the picture module " + module.string() +
                           " is not a file that only root can change");
  }
  if (const auto folder = firstFolderOthersCanChange(real.parent_path())) {
    return std::unexpected("the picture module's folder " + folder->string() +
                           " can be changed by someone other than root");
  }
  return real;
}

}  // namespace

class PictureLibraries::LazyDecoder final : public ImageDecoder {
 public:
  explicit LazyDecoder(const PictureLibraries& owner) : owner_(owner) {}
  std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes,
                                        int maxSide) const override {
    const Services* services = owner_.services();
    return services ? services->decoder->thumbnail(bytes, maxSide) : std::nullopt;
  }

 private:
  const PictureLibraries& owner_;
};

class PictureLibraries::LazyFrames final : public VideoFrames {
 public:
  explicit LazyFrames(const PictureLibraries& owner) : owner_(owner) {}
  std::optional<double> duration(int descriptor) const override {
    const Services* services = owner_.services();
    return services ? services->frames->duration(descriptor) : std::nullopt;
  }
  std::optional<DecodedImage> frame(int descriptor, double seconds, int maxSide) const override {
    const Services* services = owner_.services();
    return services ? services->frames->frame(descriptor, seconds, maxSide) : std::nullopt;
  }

 private:
  const PictureLibraries& owner_;
};

class PictureLibraries::LazyRuntime final : public ModelRuntime {
 public:
  explicit LazyRuntime(const PictureLibraries& owner) : owner_(owner) {}
  std::expected<void, std::string> compile(const fs::path& artifact,
                                           const fs::path& compiled,
                                           int inputSize) const override {
    if (const Services* services = owner_.services()) {
      return services->runtime->compile(artifact, compiled, inputSize);
    }
    return std::unexpected(owner_.failure());
  }
  std::expected<std::shared_ptr<const LoadedModel>, std::string> load(
      const fs::path& compiled,
      const std::string& artifactSha256) const override {
    if (const Services* services = owner_.services()) {
      return services->runtime->load(compiled, artifactSha256);
    }
    return std::unexpected(owner_.failure());
  }

 private:
  const PictureLibraries& owner_;
};

fs::path PictureLibraries::defaultModulePath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path() : self.parent_path()) / kModuleName;
}

PictureLibraries::PictureLibraries(fs::path modulePath)
    : modulePath_(std::move(modulePath)),
      decoder_(std::make_unique<LazyDecoder>(*this)),
      frames_(std::make_unique<LazyFrames>(*this)),
      runtime_(std::make_unique<LazyRuntime>(*this)) {}

// The module is never unloaded: models it loaded may outlive this object.
PictureLibraries::~PictureLibraries() = default;

const ImageDecoder& PictureLibraries::decoder() const {
  return *decoder_;
}

const VideoFrames& PictureLibraries::frames() const {
  return *frames_;
}

const ModelRuntime& PictureLibraries::runtime() const {
  return *runtime_;
}

bool PictureLibraries::loaded() const {
  return services_ != nullptr;
}

const std::string& PictureLibraries::failure() const {
  return failure_;
}

const PictureLibraries::Services* PictureLibraries::services() const {
  std::call_once(once_, [this] {
    const auto unavailable = [this](const std::string& why) {
      failure_ = "Picture checking is unavailable: " + why + ".";
    };
    fs::path path = modulePath_;
    if (::geteuid() == 0) {
      auto trusted = trustedPath(modulePath_);
      if (!trusted) {
        unavailable(trusted.error());
        return;
      }
      path = std::move(*trusted);
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      unavailable("the picture module " + modulePath_.string() + " could not be loaded (" +
                  (why ? why : "unknown error") + ")");
      return;
    }
    using EntryPoint = const PictureModuleEntry* (*)();
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, kPictureModuleSymbol));
    const PictureModuleEntry* table = entry ? entry() : nullptr;
    if (table == nullptr || table->version != kPictureModuleVersion || !table->makeDecoder ||
        !table->makeFrames || !table->makeRuntime) {
      unavailable("the picture module " + modulePath_.string() + " is not one this agent can use");
      return;
    }
    auto services = std::make_unique<Services>();
    services->decoder.reset(table->makeDecoder());
    services->frames.reset(table->makeFrames());
    services->runtime.reset(table->makeRuntime());
    if (!services->decoder || !services->frames || !services->runtime) {
      unavailable("the picture module " + modulePath_.string() + " could not start");
      return;
    }
    services_ = std::move(services);
  });
  return services_.get();
}

}  // namespace brindlecove
