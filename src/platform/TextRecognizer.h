#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DecodedImage.h"

namespace brindlecove {

// The platform's optical character recognition. No flow of the agent reaches it while no
// local text classifier exists; it stays behind this interface until one does.
class TextRecognizer {
 public:
  // The languages asked for, in this order, when the platform supports them.
  static constexpr std::array<std::string_view, 2> kWantedLanguages{"en-US", "tr-TR"};

  virtual ~TextRecognizer() = default;

  // The wanted languages the platform supports, in the wanted order; empty means the
  // platform's default languages.
  static std::vector<std::string> wantedLanguages(const std::vector<std::string>& supported) {
    std::vector<std::string> chosen;
    for (std::string_view wanted : kWantedLanguages) {
      for (const std::string& language : supported) {
        if (language == wanted) {
          chosen.emplace_back(wanted);
          break;
        }
      }
    }
    return chosen;
  }

  // The lines of text in `image`, each observation's best candidate in order; none when
  // recognition fails.
  virtual std::optional<std::vector<std::string>> recognize(const DecodedImage& image) const = 0;
};

}  // namespace brindlecove
