#pragma once

#include <string>

namespace brindlecove {

// Facts about the running system that the agent tells the family's server.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The computer's name as people know it.
  virtual std::string computerName() const = 0;
  // The running system's name and its three version numbers ("Linux 6.1.0").
  virtual std::string osVersion() const = 0;
};

}  // namespace brindlecove
