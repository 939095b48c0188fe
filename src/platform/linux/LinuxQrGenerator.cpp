#include "platform/linux/LinuxQrGenerator.h"

#include <qrencode.h>

#include <memory>

namespace brindlecove {
namespace {

// More than the largest symbol holds in byte mode at any level.
constexpr std::size_t kLongestMessage = 2953;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<ModuleMatrix> LinuxQrGenerator::matrix(std::string_view message) const {
  if (message.empty() || message.size() > kLongestMessage) {
    return std::nullopt;
  }
  // Version 0 lets the library pick the smallest symbol; a message too long for any
  // version gives no code.
  const std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(message.size()),
                        reinterpret_cast<const unsigned char*>(message.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) {
    return std::nullopt;
  }
  const auto side = static_cast<std::size_t>(code->width);
  ModuleMatrix modules(side, std::vector<bool>(side, false));
  for (std::size_t row = 0; row < side; ++row) {
    for (std::size_t column = 0; column < side; ++column) {
      // The lowest bit of each byte is the module's colour; the others describe its role.
      modules[row][column] = (code->data[row * side + column] & 1) != 0;
    }
  }
  return modules;
}

}  // namespace brindlecove
