#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Notifier.h"

namespace brindlecove::testing {

// Keeps every notice as "title: body".
class RecordingNotifier final : public Notifier {
 public:
  void notify(std::string_view title, std::string_view body) override {
    notices.push_back(std::string(title) + ": " + std::string(body));
  }
  std::vector<std::string> notices;
};

}  // namespace brindlecove::testing
