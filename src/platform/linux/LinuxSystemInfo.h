#pragma once

#include <filesystem>

#include "platform/SystemInfo.h"

namespace brindlecove {

// The pretty host name from /etc/machine-info when one is set, else the host name; the
// kernel's release for the version.
class LinuxSystemInfo final : public SystemInfo {
 public:
  explicit LinuxSystemInfo(std::filesystem::path machineInfo = "/etc/machine-info")
      : machineInfo_(std::move(machineInfo)) {}

  std::string computerName() const override;
  std::string osVersion() const override;

 private:
  std::filesystem::path machineInfo_;
};

}  // namespace brindlecove
