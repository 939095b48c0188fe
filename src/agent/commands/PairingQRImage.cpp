#include "agent/commands/PairingQRImage.h"

namespace brindlecove {
namespace {

constexpr std::string_view kOnWhite = "\x1b[30;107m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::optional<ModuleMatrix> PairingQRImage::matrix(const QrGenerator& generator,
                                                   std::string_view text) {
  auto modules = generator.matrix(text);
  if (!modules || modules->empty() || modules->size() > kLargestSide) {
    return std::nullopt;
  }
  for (const auto& row : *modules) {
    if (row.empty() || row.size() > kLargestSide) {
      return std::nullopt;
    }
  }
  return modules;
}

std::optional<std::vector<std::string>> PairingQRImage::lines(const QrGenerator& generator,
                                                              std::string_view claimToken,
                                                              std::string_view indent,
                                                              int output) {
  const auto modules = matrix(generator, PairingQR::payload(claimToken));
  if (!modules) {
    return std::nullopt;
  }
  const auto upright = PairingQR::prepared(*modules);
  if (!upright) {
    return std::nullopt;
  }
  // Colour only for a person looking at a terminal; a pipe or a file gets plain text.
  const bool framed = ::isatty(output) == 1;
  const std::string before = std::string(indent) + std::string(framed ? kOnWhite : "");
  const std::string_view after = framed ? kReset : "";
  std::vector<std::string> out;
  for (const std::string& line : PairingQR::lines(*upright)) {
    out.push_back(before + line + std::string(after));
  }
  return out;
}

}  // namespace brindlecove
