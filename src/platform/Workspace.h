#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlecove {

// One application of the user's workspace, as the desktop knows it.
struct RunningApplication {
  // The application's identifier: its desktop application id when the desktop tells one,
  // else the file name of its executable; empty when neither is known.
  std::string identifier;
  pid_t processId = 0;
  // The application's localised name; empty when it has none.
  std::string localizedName;

  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// The frontmost and running applications of the user's desktop, and quitting them.
class Workspace {
 public:
  virtual ~Workspace() = default;

  // The application that owns the focused window, or none.
  virtual std::optional<RunningApplication> frontmost() = 0;
  // The regular applications (those with a window of their own on the task bar) that have
  // an identifier, one entry per process, in the desktop's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // Whether the process is still running.
  virtual bool isRunning(pid_t processId) = 0;
  // Asks the application to quit; true when the request was delivered.
  virtual bool terminate(pid_t processId) = 0;
  // Ends the application at once; true when it was signalled.
  virtual bool forceTerminate(pid_t processId) = 0;
};

}  // namespace brindlecove
