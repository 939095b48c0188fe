// A downloaded package's own texts: the Distribution XML, whose declared version decides
// whether the package is the one offered, and the signature check's output, whose team
// decides whether it is ours. Whatever they hold, the answers keep their shape (an
// identifier that looks like XPath is a value, and the seeds hold one).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/UpdateDecision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::string id : {"com.brindlecove.agent", "x", "'] | //*[@id='"}) {
    const auto version = UpdateDecision::distributionVersion(bytes, id);
    FUZZ_CHECK(UpdateDecision::distributionVersion(bytes, id) == version);
  }
  if (const auto team = UpdateDecision::installerTeam(bytes)) {
    FUZZ_CHECK(team->size() == 10);
    FUZZ_CHECK(std::all_of(team->begin(), team->end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }));
    FUZZ_CHECK(bytes.find("(" + *team + ")") != std::string_view::npos);
  }
  return 0;
}
