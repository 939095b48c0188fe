#pragma once

#include <string_view>

namespace brindlecove {

// Shows a short notice to the person at the computer.
class Notifier {
 public:
  virtual ~Notifier() = default;

  virtual void notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace brindlecove
