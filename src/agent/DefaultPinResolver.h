#pragma once

#include "core/SafeSearchPins.h"

namespace brindlecove {

// The daemon's lookup for the SafeSearch pins: a DNS-over-HTTPS resolver on the built-in
// endpoint over its own HTTP transport, which the returned operation keeps alive.
SafeSearchPins::Lookup defaultPinResolver();

}  // namespace brindlecove
