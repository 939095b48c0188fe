#pragma once

#include <filesystem>
#include <vector>

namespace brindlecove {

// Where the browsers look for native-messaging host manifests, Chrome's first.
class NativeHostDirectories {
 public:
  virtual ~NativeHostDirectories() = default;
  virtual std::vector<std::filesystem::path> manifestDirectories() const = 0;
};

}  // namespace brindlecove
