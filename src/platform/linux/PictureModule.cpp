// The entry point of the picture module, the one symbol it exports.
#include "platform/PictureLibraries.h"
#include "platform/linux/FfmpegVideoFrames.h"
#include "platform/linux/OpenCvModelRuntime.h"
#include "platform/linux/VipsImageDecoder.h"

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
    &make<ImageDecoder, VipsImageDecoder>,
    &make<VideoFrames, FfmpegVideoFrames>,
    &make<ModelRuntime, OpenCvModelRuntime>,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const brindlecove::PictureModuleEntry*
brindlecove_picture_module() {
  return &kEntry;
}
