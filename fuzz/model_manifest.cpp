// A model release's manifest.json: read whole or refused, and a manifest that was read
// writes back to bytes that read as the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "core/pictures/ModelReleaseStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const auto manifest =
      ModelManifest::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) {
    return 0;
  }
  const std::string written = manifest->json();
  FUZZ_CHECK(written != "{}");
  FUZZ_CHECK(ModelManifest::read(written) == manifest);
  FUZZ_CHECK(ModelManifest::read(written)->json() == written);
  return 0;
}
