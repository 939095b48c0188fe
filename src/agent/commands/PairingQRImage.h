#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/PairingQR.h"
#include "platform/QrGenerator.h"

namespace brindlecove {

// The pairing QR code as lines for the Terminal, drawn by the platform's generator.
class PairingQRImage final {
 public:
  // A generated code wider or taller than this is not drawn.
  static constexpr std::size_t kLargestSide = 512;

  PairingQRImage() = delete;

  // The generator's modules for `text`; none when it made none or one of an unusable size.
  static std::optional<ModuleMatrix> matrix(const QrGenerator& generator, std::string_view text);

  // The QR code of `claimToken`'s payload, each line after `indent`, in black on bright
  // white when `output` is a terminal and bare otherwise. None when no code can be shown.
  static std::optional<std::vector<std::string>> lines(const QrGenerator& generator,
                                                       std::string_view claimToken,
                                                       std::string_view indent,
                                                       int output = STDOUT_FILENO);
};

}  // namespace brindlecove
