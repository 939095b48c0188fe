// A small X client for the workspace tests: it shows one window described by its options,
// prints the window's id on standard output and then behaves as told when asked to close.
//
//   --class INSTANCE CLASS   WM_CLASS
//   --gtk-id ID              _GTK_APPLICATION_ID
//   --wm-pid N               the process id it claims in _NET_WM_PID (default: its own)
//   --skip-taskbar           _NET_WM_STATE_SKIP_TASKBAR
//   --type dock|desktop      _NET_WM_WINDOW_TYPE
//   --on-delete close|ignore what to do with WM_DELETE_WINDOW (default: close, exit 0)
//   --no-delete              does not take part in WM_DELETE_WINDOW
//   --ignore-term            ignores SIGTERM
//   --front                  plays the window manager: names the window as the only managed
//                            one and as the focused one on the root window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string instanceName = "bc-test";
  std::string className = "BcTest";
  std::string gtkId;
  long claimedPid = static_cast<long>(::getpid());
  bool skipTaskbar = false;
  std::string type;
  bool takesDelete = true;
  bool closesOnDelete = true;
  bool ignoresTerm = false;
  bool front = false;
};

Options parse(int argc, char** argv) {
  Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--class") {
      options.instanceName = next();
      options.className = next();
    } else if (args[i] == "--gtk-id") {
      options.gtkId = next();
    } else if (args[i] == "--wm-pid") {
      options.claimedPid = std::stol(next());
    } else if (args[i] == "--skip-taskbar") {
      options.skipTaskbar = true;
    } else if (args[i] == "--type") {
      options.type = next();
    } else if (args[i] == "--on-delete") {
      options.closesOnDelete = next() == "close";
    } else if (args[i] == "--no-delete") {
      options.takesDelete = false;
    } else if (args[i] == "--ignore-term") {
      options.ignoresTerm = true;
    } else if (args[i] == "--front") {
      options.front = true;
    }
  }
  return options;
}

void setAtoms(Display* display, Window window, const char* property, const char* value) {
  Atom item = XInternAtom(display, value, False);
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&item), 1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.ignoresTerm) {
    std::signal(SIGTERM, SIG_IGN);
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return 2;
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 40, 30, 0, 0, 0);

  std::string instance = options.instanceName;
  std::string klass = options.className;
  XClassHint hint{instance.data(), klass.data()};
  XSetClassHint(display, window, &hint);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(host), static_cast<int>(std::strlen(host)));
  long pid = options.claimedPid;
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  if (!options.gtkId.empty()) {
    XChangeProperty(display, window, XInternAtom(display, "_GTK_APPLICATION_ID", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options.gtkId.data()),
                    static_cast<int>(options.gtkId.size()));
  }
  if (options.skipTaskbar) {
    setAtoms(display, window, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR");
  }
  if (options.type == "dock") {
    setAtoms(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
  } else if (options.type == "desktop") {
    setAtoms(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP");
  }
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  if (options.takesDelete) {
    XSetWMProtocols(display, window, &deleteWindow, 1);
  }
  XMapWindow(display, window);
  if (options.front) {
    Window managed = window;
    for (const char* property : {"_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW"}) {
      XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False),
                      XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&managed),
                      1);
    }
  }
  XSync(display, False);
  std::printf("%lu\n", window);
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow &&
        options.closesOnDelete) {
      XDestroyWindow(display, window);
      XCloseDisplay(display);
      return 0;
    }
  }
}
