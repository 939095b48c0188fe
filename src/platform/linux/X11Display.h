#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Xlib's own names; kept out of every other header.
using Display = struct _XDisplay;
using XWindow = unsigned long;
using XAtom = unsigned long;

namespace brindlecove {

// One connection to an X server whose failures never end the process: every request that
// fails, because a window vanished or the server went away, gives none or false instead.
// Not safe for concurrent use; its owner serialises the calls.
class X11Display {
 public:
  // None when no display of that name (empty: $DISPLAY) can be opened.
  static std::unique_ptr<X11Display> open(const std::string& name);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // Whether the connection to the server was lost; nothing more can be asked of it.
  bool lost() const { return lost_.load(); }
  XWindow root() const;
  XAtom atom(const std::string& name);

  // A property of 32-bit items (windows, atoms, cardinals) of the given type.
  std::optional<std::vector<unsigned long>> items(XWindow window, XAtom property, XAtom type);
  std::optional<unsigned long> item(XWindow window, XAtom property, XAtom type);
  // A text property, UTF8_STRING or STRING.
  std::optional<std::string> text(XWindow window, XAtom property);
  // WM_CLASS: the instance name and the class name.
  std::optional<std::pair<std::string, std::string>> windowClass(XWindow window);
  // The process of the client that made the window, as the server knows it from the
  // client's connection (the X-Resource extension); none for a remote client.
  std::optional<pid_t> clientProcess(XWindow window);
  // Sends a 32-bit client message about `window` to `target`.
  bool sendMessage(XWindow target,
                   XWindow window,
                   XAtom type,
                   std::array<long, 5> data,
                   long eventMask);

 private:
  explicit X11Display(Display* display);

  Display* display_;
  std::atomic<bool> lost_{false};
  std::map<std::string, XAtom> atoms_;
  std::optional<bool> hasClientIds_;
};

}  // namespace brindlecove
