// The server's software answer: an offer is taken only when it names a newer version, an
// https address on the download host and a checksum of 64 lower-case hexadecimal digits;
// anything else keeps the running version, with a reason.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/update/UpdateDecision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const std::set<std::string> hosts = {"downloads.example.test"};
  for (const std::optional<std::string>& running :
       {std::optional<std::string>("1.0"), std::optional<std::string>("2.3.4.5"),
        std::optional<std::string>()}) {
    const UpdatePlan plan = UpdateDecision::plan(running, answer, hosts);
    FUZZ_CHECK(UpdateDecision::plan(running, answer, hosts) == plan);
    const OfferedUpdate* offer = plan.offer();
    if (offer == nullptr) {
      FUZZ_CHECK(plan.stayReason().has_value() && !plan.stayReason()->empty());
      continue;
    }
    FUZZ_CHECK(running.has_value());
    FUZZ_CHECK(UpdateDecision::compare(offer->version, *running) == 1);
    FUZZ_CHECK(UpdateDecision::compare(*running, offer->version) == -1);
    FUZZ_CHECK(UpdateDecision::allowedDownload(offer->url, hosts));
    FUZZ_CHECK(!UpdateDecision::allowedDownload(offer->url, {"other.example.test"}));
    FUZZ_CHECK(offer->sha256.size() == 64);
    FUZZ_CHECK(offer->sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  return 0;
}
