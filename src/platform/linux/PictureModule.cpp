// The entry point of the picture module, the one symbol it exports. It holds the model
// runtime only: pictures are decoded in the decode worker.
#include "platform/PictureLibraries.h"
#include "platform/linux/OpenCvModelRuntime.h"

namespace {

using namespace brindlecove;

// Library exceptions stay inside the module: a maker that fails returns nothing.
template <typename Interface, typename Implementation>
Interface* make() noexcept {
  try {
    return new Implementation();
  } catch (...) {
    return nullptr;
  }
}

constexpr PictureModuleEntry kEntry{
    kPictureModuleVersion,
    &make<ModelRuntime, OpenCvModelRuntime>,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const brindlecove::PictureModuleEntry*
brindlecove_picture_module() {
  return &kEntry;
}
