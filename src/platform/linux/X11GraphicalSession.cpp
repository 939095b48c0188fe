/*
 * Tests for graphic access by opening the X display and closing it again at once, so the answer
 * holds for that moment.
 */
#include "platform/linux/X11GraphicalSession.h"

#include <cstdlib>

#include "platform/linux/X11Display.h"

namespace brindlecove {

bool X11GraphicalSession::hasGraphicAccess() {
  if (display_.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') {
      return false;
    }
  }
  return X11Display::open(display_) != nullptr;
}

}  // namespace brindlecove
