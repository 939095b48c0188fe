#pragma once

#include "platform/QrGenerator.h"

namespace brindlecove {

// libqrencode in byte mode, the smallest version that holds the message; no margin.
class LinuxQrGenerator final : public QrGenerator {
 public:
  std::optional<ModuleMatrix> matrix(std::string_view message) const override;
};

}  // namespace brindlecove
