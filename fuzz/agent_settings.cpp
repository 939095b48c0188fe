// agent.json: whatever the file holds, decoding never fails, and what it keeps survives
// being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "FuzzCheck.h"
#include "core/server/AgentSettings.h"
#include "core/base/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const AgentSettings settings = AgentSettings::decode(bytes);

  const std::string encoded = settings.encode();
  FUZZ_CHECK(text::isValidUtf8(encoded));
  FUZZ_CHECK(AgentSettings::decode(encoded) == settings);
  if (settings == AgentSettings{}) {
    FUZZ_CHECK(encoded == "{}");
  }
  // The address check takes any stored text without failing in any other way than an error.
  (void)resolveApiBase(settings, std::nullopt, "https://api.brindlecove.app");
  return 0;
}
