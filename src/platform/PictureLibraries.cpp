/*
 * Hands out decoding and the model runtime, and puts off loading the runtime's module until it is
 * needed. The decode client is made in the constructor, while runtime() gives a forwarding object
 * whose calls ask services() for the real one. The first such call loads the module under once_
 * and settles the outcome: services_ is set, or failure_ holds the reason. Later calls read that
 * outcome, so a refused load is not tried again.
 */
#include "platform/PictureLibraries.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "platform/TrustedCode.h"
#include "platform/linux/DecodeWorkerClient.h"

namespace brindlecove {

namespace fs = std::filesystem;

struct PictureLibraries::Services {
  std::unique_ptr<ModelRuntime> runtime;
};

// Holds only a reference to its owner. The owner keeps it in runtime_ and cannot be copied, so
// that reference stays good for as long as this object exists.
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

namespace {

fs::path besideExecutable(const char* name) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path() : self.parent_path()) / name;
}

}  // namespace

fs::path PictureLibraries::defaultModulePath() {
  return besideExecutable(kModuleName);
}

fs::path PictureLibraries::defaultDecoderPath() {
  return besideExecutable(kDecoderName);
}

PictureLibraries::PictureLibraries(fs::path modulePath, fs::path decoderPath)
    : modulePath_(std::move(modulePath)),
      decoding_(std::make_unique<DecodeWorkerClient>(std::move(decoderPath))),
      runtime_(std::make_unique<LazyRuntime>(*this)) {}

// The module is never unloaded: models it loaded may outlive this object.
PictureLibraries::~PictureLibraries() = default;

// Pictures and videos go through the same client, so they share its lock and its one worker at a
// time.
const ImageDecoder& PictureLibraries::decoder() const {
  return *decoding_;
}

const VideoFrames& PictureLibraries::frames() const {
  return *decoding_;
}

const ModelRuntime& PictureLibraries::runtime() const {
  return *runtime_;
}

// Looks without loading: false before the runtime's first use as well as after a failed load.
bool PictureLibraries::loaded() const {
  return services_ != nullptr;
}

const std::string& PictureLibraries::failure() const {
  return failure_;
}

const PictureLibraries::Services* PictureLibraries::services() const {
  std::call_once(once_, [this] {
    // Each refusal below calls this and returns with services_ still null. A missing module, run
    // as root, reads "Picture checking is unavailable: the picture module
    // /opt/a/brindlecove-pictures.so is missing."
    const auto unavailable = [this](const std::string& why) {
      failure_ = "Picture checking is unavailable: " + why + ".";
    };
    fs::path path = modulePath_;
    if (::geteuid() == 0) {
      auto trusted = rootOnlyCode(modulePath_, "the picture module");
      if (!trusted) {
        unavailable(trusted.error());
        return;
      }
      path = std::move(*trusted);
    }
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load instead of a
    // call made later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      // Read straight away, as the next dl call may replace the message.
      const char* why = ::dlerror();
      unavailable("the picture module " + modulePath_.string() + " could not be loaded (" +
                  (why ? why : "unknown error") + ")");
      return;
    }
    using EntryPoint = const PictureModuleEntry* (*)();
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, kPictureModuleSymbol));
    const PictureModuleEntry* table = entry ? entry() : nullptr;
    // The version is compared before makeRuntime is read: a table of another version may be laid
    // out differently.
    if (table == nullptr || table->version != kPictureModuleVersion || !table->makeRuntime) {
      unavailable("the picture module " + modulePath_.string() + " is not one this agent can use");
      return;
    }
    auto services = std::make_unique<Services>();
    services->runtime.reset(table->makeRuntime());
    if (!services->runtime) {
      unavailable("the picture module " + modulePath_.string() + " could not start");
      return;
    }
    // Set last, so a non-null services_ means that a runtime was made.
    services_ = std::move(services);
  });
  return services_.get();
}

}  // namespace brindlecove
