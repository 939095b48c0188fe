#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/Notifier.h"

namespace brindlecove {

// Shows a notice through the desktop's notification service (notify-send); when there is no
// such tool or no service answers in time, the notice goes to standard error instead.
class DesktopNotifier final : public Notifier {
 public:
  struct Options {
    std::filesystem::path notifySend = "/usr/bin/notify-send";
    std::chrono::milliseconds timeout{5000};
    // Where a notice goes that the desktop did not take.
    int fallbackDescriptor = 2;
  };

  DesktopNotifier() = default;
  explicit DesktopNotifier(Options options) : options_(std::move(options)) {}

  void notify(std::string_view title, std::string_view body) override;

 private:
  bool showOnDesktop(std::string_view title, std::string_view body);

  Options options_;
};

}  // namespace brindlecove
