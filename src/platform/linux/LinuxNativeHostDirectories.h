/*
 * A list of folders is fixed at construction, by default the two under /etc/opt, and a copy goes
 * out on each call, so callers may change what they get; whether the folders exist is not checked
 * here.
 */
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/NativeHostDirectories.h"

namespace brindlecove {

// The system-wide manifest folders of Chrome and Edge on Linux.
class LinuxNativeHostDirectories final : public NativeHostDirectories {
 public:
  LinuxNativeHostDirectories(
      std::vector<std::filesystem::path> directories = {"/etc/opt/chrome/native-messaging-hosts",
                                                        "/etc/opt/edge/native-messaging-hosts"})
      : directories_(std::move(directories)) {}

  std::vector<std::filesystem::path> manifestDirectories() const override { return directories_; }

 private:
  std::vector<std::filesystem::path> directories_;
};

}  // namespace brindlecove
