#pragma once

#include <optional>
#include <string_view>

#include "core/server/PairingQR.h"

namespace brindlecove {

// The platform's QR code generator.
class QrGenerator {
 public:
  virtual ~QrGenerator() = default;
  // The modules of a QR code that carries `message` (its bytes as they are) at error
  // correction level M, with whatever light margin the generator adds; none when no code
  // can be made.
  virtual std::optional<ModuleMatrix> matrix(std::string_view message) const = 0;
};

}  // namespace brindlecove
