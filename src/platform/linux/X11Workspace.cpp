/*
 * Answers questions about the desktop by reading window properties, then tying each window to a
 * process and that process to an application identifier. The public methods that need the display
 * take lock_ and get it from connection(), while the private helpers expect the lock to be held
 * already. Quitting goes through openOwned first, which refuses a process that must not be
 * signalled, then through the windows, then through signals.
 */
#include "platform/linux/X11Workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <set>

#include "core/base/Text.h"
#include "platform/linux/ProcFs.h"

namespace brindlecove {
namespace {

// A property that could not be read counts as not containing the value.
bool contains(const std::optional<std::vector<unsigned long>>& values, unsigned long wanted) {
  return values && std::find(values->begin(), values->end(), wanted) != values->end();
}

std::string hostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return "";
  }
  return name.data();
}

}  // namespace

X11Workspace::X11Workspace(Options options, DesktopEntries entries)
    : options_(std::move(options)), entries_(std::move(entries)) {}

X11Workspace::~X11Workspace() = default;

std::optional<RunningApplication> X11Workspace::frontmost() {
  std::lock_guard guard(lock_);
  X11Display* display = connection();
  if (display == nullptr) {
    return std::nullopt;
  }
  const auto active =
      display->item(display->root(), display->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active || *active == None) {
    return std::nullopt;
  }
  return applicationOf(*display, *active);
}

std::vector<RunningApplication> X11Workspace::runningApplications() {
  std::lock_guard guard(lock_);
  X11Display* display = connection();
  if (display == nullptr) {
    return {};
  }
  const auto windows =
      display->items(display->root(), display->atom("_NET_CLIENT_LIST"), XA_WINDOW);
  if (!windows) {
    return {};
  }
  std::vector<RunningApplication> applications;
  std::set<pid_t> seen;
  for (const XWindow window : *windows) {
    if (!isRegular(*display, window)) {
      continue;
    }
    auto application = applicationOf(*display, window);
    // The identifier is tested before the insert, so a window without one does not use up its
    // process: a later window of the same process can still add it. Three usable windows of
    // process 100 give one application, from the first in the list.
    if (application && !application->identifier.empty() &&
        seen.insert(application->processId).second) {
      applications.push_back(std::move(*application));
    }
  }
  return applications;
}

bool X11Workspace::isRunning(pid_t processId) {
  return procfs::isLive(processId);
}

// True means that the process ended or was asked to, not that it is gone. With two windows asked,
// a wait that runs out and a SIGTERM that fails, the result is still true.
bool X11Workspace::terminate(pid_t processId) {
  const auto process = openOwned(processId);
  if (!process) {
    return false;
  }
  int asked = 0;
  {
    // Held for the messages alone, so other threads can use the display during the wait below.
    std::lock_guard guard(lock_);
    asked = askWindowsToClose(processId);
  }
  if (asked > 0 && process->waitForExit(options_.closeWait)) {
    return true;
  }
  // Windows closed, or none to ask: the process itself is asked to end next.
  return process->signal(SIGTERM) || asked > 0;
}

bool X11Workspace::forceTerminate(pid_t processId) {
  const auto process = openOwned(processId);
  return process && process->signal(SIGKILL);
}

// Call with lock_ held, and don't keep the pointer past it: a later call may replace a lost
// display. Null when opening fails, and the next call tries again.
X11Display* X11Workspace::connection() {
  if (display_ && display_->lost()) {
    display_.reset();
  }
  if (!display_) {
    display_ = X11Display::open(options_.display);
  }
  return display_.get();
}

std::optional<ProcessHandle> X11Workspace::openOwned(pid_t processId) {
  // A window's process id comes from the desktop; never let it aim at init or at ourselves.
  if (processId <= 1 || processId == ::getpid()) {
    return std::nullopt;
  }
  auto process = ProcessHandle::open(processId);
  if (!process) {
    return std::nullopt;
  }
  // Asked of the handle that is later signalled, not looked up again by number.
  const auto owner = process->owner();
  if (!owner || *owner != ::geteuid()) {
    return std::nullopt;
  }
  return process;
}

std::optional<pid_t> X11Workspace::processOf(X11Display& display, XWindow window) {
  if (const auto process = display.clientProcess(window)) {
    return process;
  }
  // The client's own claim, believed only when it says it runs on this computer.
  const auto claimed = display.item(window, display.atom("_NET_WM_PID"), XA_CARDINAL);
  const auto machine = display.text(window, XA_WM_CLIENT_MACHINE);
  // The upper bound protects the cast: a claim of 4294967295 would otherwise turn into -1.
  if (!claimed || *claimed == 0 || *claimed > INT_MAX || !machine || *machine != hostName()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*claimed);
}

// Tries the sources of an identifier in order: GTK's property, the systemd scope, the desktop
// entry matching the window class, and last the executable's name. That last step also serves a
// window class without an entry. Gives none when the process is unknown, but the identifier may
// still be empty.
std::optional<RunningApplication> X11Workspace::applicationOf(X11Display& display, XWindow window) {
  const auto process = processOf(display, window);
  if (!process) {
    return std::nullopt;
  }
  RunningApplication application;
  application.processId = *process;
  std::optional<DesktopEntry> entry;
  if (auto gtkId = display.text(window, display.atom("_GTK_APPLICATION_ID"));
      gtkId && !gtkId->empty()) {
    application.identifier = std::move(*gtkId);
  } else if (auto scopeId = scopeApplicationId(*process)) {
    application.identifier = std::move(*scopeId);
  } else if (const auto windowClass = display.windowClass(window)) {
    // The pair holds the instance name first, while the lookup is given the class name first.
    entry = entries_.byWindowClass(windowClass->second, windowClass->first);
    if (entry) {
      application.identifier = entry->id;
    }
  }
  if (application.identifier.empty()) {
    application.identifier = text::repairedUtf8(procfs::executableName(*process).value_or(""));
  }
  if (!entry) {
    entry = entries_.byId(application.identifier);
  }
  if (entry) {
    application.localizedName = entry->name;
  }
  return application;
}

std::optional<std::string> X11Workspace::scopeApplicationId(pid_t processId) {
  const auto group = procfs::controlGroup(processId);
  if (!group) {
    return std::nullopt;
  }
  auto id = procfs::applicationIdOfControlGroup(*group);
  // A program started from inside another application's scope (a game run from a terminal)
  // is not that application.
  const auto parent = procfs::parentProcess(processId);
  // A game started from a terminal shares the terminal's control group, so it gives none here and
  // applicationOf goes on to its window class.
  if (id && parent && *parent > 0 && procfs::controlGroup(*parent) == group) {
    return std::nullopt;
  }
  return id;
}

// Windows that set neither property count as regular.
bool X11Workspace::isRegular(X11Display& display, XWindow window) {
  const auto states = display.items(window, display.atom("_NET_WM_STATE"), XA_ATOM);
  if (contains(states, display.atom("_NET_WM_STATE_SKIP_TASKBAR"))) {
    return false;
  }
  const auto types = display.items(window, display.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  return !contains(types, display.atom("_NET_WM_WINDOW_TYPE_DOCK")) &&
         !contains(types, display.atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
}

// Returns how many messages the server accepted, not how many windows closed. Needs lock_ held. A
// window that can't be asked isn't counted, so with none asked terminate skips its wait and goes
// straight to SIGTERM.
int X11Workspace::askWindowsToClose(pid_t processId) {
  X11Display* display = connection();
  if (display == nullptr) {
    return 0;
  }
  const XWindow root = display->root();
  const auto windows = display->items(root, display->atom("_NET_CLIENT_LIST"), XA_WINDOW);
  if (!windows) {
    return 0;
  }
  // A window manager that closes windows itself also knows what to do with one that hangs.
  const bool managerCloses =
      contains(display->items(root, display->atom("_NET_SUPPORTED"), XA_ATOM),
               display->atom("_NET_CLOSE_WINDOW"));
  const XAtom deleteWindow = display->atom("WM_DELETE_WINDOW");
  const XAtom protocols = display->atom("WM_PROTOCOLS");
  constexpr long kSourcePager = 2;
  int asked = 0;
  for (const XWindow window : *windows) {
    // An unknown process is an empty optional, which equals no process id.
    if (processOf(*display, window) != processId) {
      continue;
    }
    bool sent = false;
    if (managerCloses) {
      // Goes to the root window with the two substructure masks, which is where a window manager
      // listens; `window` names the one to close.
      sent = display->sendMessage(root, window, display->atom("_NET_CLOSE_WINDOW"),
                                  {CurrentTime, kSourcePager, 0, 0, 0},
                                  SubstructureRedirectMask | SubstructureNotifyMask);
    } else if (contains(display->items(window, protocols, XA_ATOM), deleteWindow)) {
      // With no event mask the server delivers this to the client that created the window. The
      // first item names the protocol, the second is the time.
      sent = display->sendMessage(window, window, protocols,
                                  {static_cast<long>(deleteWindow), CurrentTime, 0, 0, 0},
                                  NoEventMask);
    }
    asked += sent ? 1 : 0;
  }
  return asked;
}

}  // namespace brindlecove
