#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/pictures/ScanInstruction.h"

namespace brindlecove {

// Whether the scan settings can be followed on this computer, and what to report when not.
class ScanGate {
 public:
  struct Decision {
    bool shouldScan = false;
    int64_t appliedVersion = 0;
    std::optional<std::string> refusal;

    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // The first rule that applies decides; switching scanning off comes before every refusal.
  static Decision decide(const ScanInstruction& instruction,
                         bool canScan,
                         bool folderExists,
                         const std::optional<std::string>& installedSha256);
};

}  // namespace brindlecove
