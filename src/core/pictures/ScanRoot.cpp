#include "core/pictures/ScanRoot.h"

#include <algorithm>
#include <functional>

namespace brindlecove {

bool ScanRoot::isMountPoint(std::string_view path) const {
  return std::binary_search(mountPoints.begin(), mountPoints.end(), path, std::less<>());
}

bool ScanRoot::crossesMount(std::string_view path) const {
  if (mountPoints.empty()) {
    return false;
  }
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    if (isMountPoint(path.substr(0, slash))) {
      return true;
    }
    if (slash == std::string_view::npos) {
      return false;
    }
  }
}

}  // namespace brindlecove
