#pragma once

#include <ostream>

#include "core/crash/DiagnosticReport.h"

namespace brindlecove {

// Lets failed expectations show frames as Module.function.
inline void PrintTo(const DiagnosticFrame& frame, std::ostream* out) {
  *out << frame.module << "." << frame.function;
}

}  // namespace brindlecove
