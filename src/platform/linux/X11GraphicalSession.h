#pragma once

#include <string>

#include "platform/GraphicalSession.h"

namespace brindlecove {

// A session has graphic access when its X display can be opened. A Wayland session without
// an X display is refused: its windows cannot be seen from here.
class X11GraphicalSession final : public GraphicalSession {
 public:
  // Empty: $DISPLAY.
  explicit X11GraphicalSession(std::string display = "") : display_(std::move(display)) {}

  bool hasGraphicAccess() override;

 private:
  std::string display_;
};

}  // namespace brindlecove
