#pragma once

namespace brindlecove {

// Whether this process runs inside a desktop session whose windows it can see.
class GraphicalSession {
 public:
  virtual ~GraphicalSession() = default;

  virtual bool hasGraphicAccess() = 0;
};

}  // namespace brindlecove
