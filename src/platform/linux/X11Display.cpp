/*
 * Turns Xlib calls into ones that give none or false when they fail. Opening a display first
 * installs the error handlers, and requests that name a window then run under an ErrorTrap, which
 * gathers protocol errors on the calling thread. Loss of the whole connection goes another way:
 * markLost sets lost_, which the query methods read before they send anything. Property reads
 * share readProperty, and atom() remembers names for the life of the connection.
 */
#include "platform/linux/X11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <mutex>

#include "core/base/Text.h"

namespace brindlecove {
namespace {

// Longest property read, in 32-bit units: a client list of 65536 windows, a 256 KiB text.
constexpr long kMaxPropertyUnits = 65536;

// Xlib reports protocol errors to one handler for the whole process, on the thread whose
// request failed; a trap on that thread collects them, and errors outside any trap are
// dropped rather than ending the process as Xlib's default handler would.
thread_local int* trappedError = nullptr;

// Keeps the first error of a trap and ignores later ones. Xlib ignores the returned value, and the
// failed call goes back to its caller.
int collectError(Display*, XErrorEvent* event) {
  if (trappedError != nullptr && *trappedError == Success) {
    *trappedError = event->error_code;
  }
  return 0;
}

// Xlib's default prints a line and, through the exit handler below, ends the process.
int quietIoError(Display*) {
  return 0;
}

// Xlib calls this once quietIoError has returned, at the point where it would otherwise exit, so
// the failing call comes back to its caller with the flag set.
void markLost(Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

void installProcessHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(collectError);
    XSetIOErrorHandler(quietIoError);
  });
}

// Collects the protocol errors of the requests made while it lives.
class ErrorTrap {
 public:
  // Traps nest: the constructor remembers the outer one and the destructor puts it back, so they
  // must end in reverse order and on the thread that made them.
  explicit ErrorTrap(Display* display) : display_(display), outer_(trappedError) {
    trappedError = &error_;
  }
  ~ErrorTrap() { trappedError = outer_; }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; true when one failed.
  bool failedAfterSync() {
    XSync(display_, False);
    return error_ != Success;
  }
  // Enough after a request that waits for its reply, since its error has arrived by then; a
  // one-way request such as XSendEvent needs failedAfterSync.
  bool failed() const { return error_ != Success; }

 private:
  Display* display_;
  int* outer_;
  int error_ = Success;
};

// Frees what Xlib allocated for a property.
struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// `count` is in items of `format` bits, not in bytes, and `data` owns Xlib's buffer.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  XData data;
};

// Reads from the start up to kMaxPropertyUnits; a longer value comes back cut there. An absent
// property has type None and gives none, while one that exists but is empty gives a count of 0.
std::optional<Property> readProperty(Display* display,
                                     Window window,
                                     Atom property,
                                     Atom wantedType) {
  ErrorTrap trap(display);
  Property result;
  unsigned long bytesAfter = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, window, property, 0, kMaxPropertyUnits, False, wantedType,
                         &result.type, &result.format, &result.count, &bytesAfter, &data);
  // Owned before the checks below, so the failing return frees the buffer too.
  result.data.reset(data);
  if (status != Success || trap.failed() || result.type == None || !result.data) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::unique_ptr<X11Display> X11Display::open(const std::string& name) {
  installProcessHandlers();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::X11Display(Display* display) : display_(display) {
  // Xlib keeps the address of lost_ while the display is open, so the object must stay where it
  // is; the deleted copy operations, which also rule out moves, see to that.
  XSetIOErrorExitHandler(display_, markLost, &lost_);
}

X11Display::~X11Display() {
  // Closing a lost connection skips the round trip that would fail again.
  XCloseDisplay(display_);
}

XWindow X11Display::root() const {
  return DefaultRootWindow(display_);
}

XAtom X11Display::atom(const std::string& name) {
  // An atom keeps its number as long as the server runs, so a known name costs no round trip and
  // is answered even after the connection is lost.
  if (const auto known = atoms_.find(name); known != atoms_.end()) {
    return known->second;
  }
  if (lost()) {
    return None;
  }
  const Atom value = XInternAtom(display_, name.c_str(), False);
  if (value != None) {
    atoms_.emplace(name, value);
  }
  return value;
}

std::optional<std::vector<unsigned long>> X11Display::items(XWindow window,
                                                            XAtom property,
                                                            XAtom type) {
  if (lost() || window == None || property == None) {
    return std::nullopt;
  }
  const auto read = readProperty(display_, window, property, type);
  // On a type mismatch the server names the actual type and sends no items, which must not pass
  // for an empty list of the wanted type.
  if (!read || read->type != type || read->format != 32) {
    return std::nullopt;
  }
  // Xlib hands 32-bit items over as longs.
  const auto* values = reinterpret_cast<const unsigned long*>(read->data.get());
  // Three windows are 12 bytes at the server but three longs here, 24 bytes where long has 64
  // bits; stepping by 32 bits would misread them.
  return std::vector<unsigned long>(values, values + read->count);
}

std::optional<unsigned long> X11Display::item(XWindow window, XAtom property, XAtom type) {
  const auto values = items(window, property, type);
  if (!values || values->empty()) {
    return std::nullopt;
  }
  return values->front();
}

std::optional<std::string> X11Display::text(XWindow window, XAtom property) {
  if (lost() || window == None || property == None) {
    return std::nullopt;
  }
  const auto read = readProperty(display_, window, property, AnyPropertyType);
  if (!read || read->format != 8 ||
      (read->type != atom("UTF8_STRING") && read->type != XA_STRING)) {
    return std::nullopt;
  }
  std::string value(reinterpret_cast<const char*>(read->data.get()), read->count);
  // Some clients end the text with its C terminator.
  while (!value.empty() && value.back() == '\0') {
    value.pop_back();
  }
  return text::repairedUtf8(value);
}

std::optional<std::pair<std::string, std::string>> X11Display::windowClass(XWindow window) {
  if (lost() || window == None) {
    return std::nullopt;
  }
  ErrorTrap trap(display_);
  XClassHint hint{};
  const Status status = XGetClassHint(display_, window, &hint);
  std::optional<std::pair<std::string, std::string>> result;
  if (status != 0 && !trap.failed()) {
    result.emplace(text::repairedUtf8(hint.res_name ? hint.res_name : ""),
                   text::repairedUtf8(hint.res_class ? hint.res_class : ""));
  }
  if (hint.res_name != nullptr) {
    XFree(hint.res_name);
  }
  if (hint.res_class != nullptr) {
    XFree(hint.res_class);
  }
  return result;
}

std::optional<pid_t> X11Display::clientProcess(XWindow window) {
  if (lost() || window == None) {
    return std::nullopt;
  }
  // Asked once per connection; unset means not asked yet. Client ids came with version 1.2 of the
  // extension, so 1.1 is refused while 1.2 and 2.0 pass.
  if (!hasClientIds_) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    hasClientIds_ = XResQueryExtension(display_, &eventBase, &errorBase) &&
                    XResQueryVersion(display_, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 2));
  }
  if (!*hasClientIds_) {
    return std::nullopt;
  }
  ErrorTrap trap(display_);
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  // Success is 0 here, the reverse of XGetClassHint above, where 0 means failure.
  const Status status = XResQueryClientIds(display_, 1, &spec, &count, &values);
  std::optional<pid_t> process;
  if (status == Success && !trap.failed() && values != nullptr) {
    for (long i = 0; i < count; ++i) {
      const pid_t candidate = XResGetClientPid(&values[i]);
      if (candidate > 0) {
        process = candidate;
        break;
      }
    }
  }
  if (values != nullptr) {
    XResClientIdsDestroy(count, values);
  }
  return process;
}

bool X11Display::sendMessage(XWindow target,
                             XWindow window,
                             XAtom type,
                             std::array<long, 5> data,
                             long eventMask) {
  if (lost() || target == None || type == None) {
    return false;
  }
  ErrorTrap trap(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) {
    event.xclient.data.l[i] = data[i];
  }
  // A nonzero result does not yet mean the target exists. A vanished window shows up as an error
  // after the sync, and a connection that died meanwhile in lost(), which is therefore asked last.
  const Status sent = XSendEvent(display_, target, False, eventMask, &event);
  return sent != 0 && !trap.failedAfterSync() && !lost();
}

}  // namespace brindlecove
