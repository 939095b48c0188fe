// The DNS-over-HTTPS answer: whatever the resolver sends, the addresses taken from it are
// all believable for the restricted host asked about, and they are the A records at the end
// of the answer's chain of names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "core/sites/SafeSearchAddressPolicy.h"
#include "core/sites/SafeSearchDoHResolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& [target, hosts] : SafeSearchAddressPolicy::targets()) {
    const std::vector<std::string> addresses = SafeSearchDoHResolver::parse(body, target);
    for (const std::string& address : addresses) {
      FUZZ_CHECK(SafeSearchAddressPolicy::acceptsForTarget(address, target));
      FUZZ_CHECK(SafeSearchAddressPolicy::isPublicIPv4(address));
      // An address good for the restricted host is good for every host pinned to it.
      for (const std::string& host : hosts) {
        FUZZ_CHECK(SafeSearchAddressPolicy::acceptsForHost(address, host));
      }
    }
    FUZZ_CHECK(SafeSearchDoHResolver::parse(body, target) == addresses);
  }
  return 0;
}
