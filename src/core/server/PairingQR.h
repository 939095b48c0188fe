#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// A QR code's modules: rows top first, each row left module first; true is dark.
using ModuleMatrix = std::vector<std::vector<bool>>;

// The platform-neutral side of the pairing QR code: the payload that carries the claim code,
// the checks that a generated code is a whole, upright QR code, and its half-block text.
class PairingQR final {
 public:
  // Light modules around the code on each side.
  static constexpr std::size_t quietZone = 4;

  PairingQR() = delete;

  // {"v":1,"t":"<claimToken>"}, compact, with the token escaped as a JSON string.
  static std::string payload(std::string_view claimToken);

  // The code trimmed of its margin, turned upright by its three finder patterns and framed
  // by the quiet zone; none unless it is a square of at least 21 modules with finders in
  // exactly three corners.
  static std::optional<ModuleMatrix> prepared(const ModuleMatrix& matrix);

  // Two rows per line in half-block characters ("█", "▀", "▄", space).
  static std::vector<std::string> lines(const ModuleMatrix& matrix);

 private:
  static std::optional<ModuleMatrix> trimmed(const ModuleMatrix& matrix);
  static bool hasFinder(const ModuleMatrix& matrix, std::size_t row, std::size_t column);
};

}  // namespace brindlecove
