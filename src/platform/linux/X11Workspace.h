#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/DesktopEntries.h"
#include "platform/linux/ProcessHandle.h"
#include "platform/linux/X11Display.h"

namespace brindlecove {

// The user's desktop over X11, as an EWMH window manager describes it on the root window:
// the focused window from _NET_ACTIVE_WINDOW, the applications from _NET_CLIENT_LIST. A
// window's process is the one the server knows for its client, else its _NET_WM_PID. Quitting
// asks the application's windows to close (through the window manager when it offers that)
// and then sends SIGTERM to a process still running; force-quitting sends SIGKILL. Only
// processes of this process's own user are ever signalled. A lost display is opened again at
// the next call. Safe for use from several threads.
class X11Workspace final : public Workspace {
 public:
  struct Options {
    // Empty: $DISPLAY.
    std::string display;
    // How long a polite request to quit is given before the process is sent SIGTERM.
    std::chrono::milliseconds closeWait{1000};
  };

  X11Workspace() : X11Workspace(Options{}, DesktopEntries()) {}
  X11Workspace(Options options, DesktopEntries entries);
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmost() override;
  std::vector<RunningApplication> runningApplications() override;
  bool isRunning(pid_t processId) override;
  bool terminate(pid_t processId) override;
  bool forceTerminate(pid_t processId) override;

 private:
  X11Display* connection();
  // The process, when it is this user's and may be signalled.
  std::optional<ProcessHandle> openOwned(pid_t processId);
  std::optional<pid_t> processOf(X11Display& display, XWindow window);
  std::optional<RunningApplication> applicationOf(X11Display& display, XWindow window);
  std::optional<std::string> scopeApplicationId(pid_t processId);
  bool isRegular(X11Display& display, XWindow window);
  int askWindowsToClose(pid_t processId);

  Options options_;
  std::mutex lock_;
  DesktopEntries entries_;
  std::unique_ptr<X11Display> display_;
};

}  // namespace brindlecove
