/*
 * Builds the SafeSearch lookup as a closure over one shared transport and resolver, so copies of
 * the closure reuse the same pair.
 */
#include "agent/DefaultPinResolver.h"

#include <memory>

#include "agent/BuildConfig.h"
#include "core/SafeSearchDoHResolver.h"
#include "platform/CurlHttpTransport.h"

namespace brindlecove {
namespace {

struct PinResolver {
  // Must stay above the resolver, which is constructed from it.
  CurlHttpTransport transport;
  SafeSearchDoHResolver resolver{transport, build::kDohEndpoint};
};

}  // namespace

SafeSearchPins::Lookup defaultPinResolver() {
  auto owned = std::make_shared<PinResolver>();
  return [owned](const std::string& restrictedHost) {
    return owned->resolver.resolve(restrictedHost);
  };
}

}  // namespace brindlecove
