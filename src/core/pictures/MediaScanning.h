#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/pictures/ImageModelCard.h"
#include "core/pictures/MediaScanPass.h"
#include "core/pictures/MediaScanner.h"

namespace brindlecove {

// The callbacks through which the core drives picture checking on this platform. Each may
// be called from any thread.
struct MediaScanning {
  // What one pass returns: the card of the model it used and its summary.
  struct Result {
    std::optional<ImageModelCard> card;
    MediaScanPass pass;
  };

  // The folders this computer offers for scanning.
  std::function<std::vector<std::string>()> offeredFolders;
  // Whether an installed model can be used for checking.
  std::function<bool()> canScan;
  // Whether the path is not empty and names an existing directory.
  std::function<bool(const std::string& path)> folderExists;
  // One budgeted pass over the folder; blocks for the length of the pass.
  std::function<Result(const std::string& folder, MediaScanner::Kinds kinds)> scan;
  // Stops a pass under way and forgets what was scanned.
  std::function<void()> revoke;
  // Lowercase SHA-256 of the installed model's artifact; none when none is installed.
  std::function<std::optional<std::string>()> installedSha256;
  // Records the release the server accepted; none or empty removes the record.
  std::function<void(const std::optional<std::string>& sha256)> recordServedRelease;
};

}  // namespace brindlecove
