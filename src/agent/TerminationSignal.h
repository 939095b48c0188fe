#pragma once

#include <functional>

namespace brindlecove {

// SIGTERM for the long-running roles: blocked in every thread, and taken by one thread that
// waits for it, runs the role's last step and ends the process with status 0.
class TerminationSignal {
 public:
  // Call on the main thread before any other thread starts, so every thread inherits it.
  static void block();

  // Starts the waiting thread. `onTerminate` runs on it; then the process ends with 0.
  static void waitInBackground(std::function<void()> onTerminate);
};

}  // namespace brindlecove
