#include "core/pictures/ScanGate.h"

#include "core/base/Text.h"

namespace brindlecove {
namespace {

ScanGate::Decision refuse(std::string sentence) {
  return {.shouldScan = false, .appliedVersion = 0, .refusal = std::move(sentence)};
}

}  // namespace

ScanGate::Decision ScanGate::decide(const ScanInstruction& instruction,
                                    bool canScan,
                                    bool folderExists,
                                    const std::optional<std::string>& installedSha256) {
  if (!instruction.scanEnabled) {
    return {.shouldScan = false, .appliedVersion = instruction.version, .refusal = std::nullopt};
  }
  if (!canScan) {
    return refuse(
        "This computer has no picture-checking model installed, so nothing is being checked.");
  }
  if (!instruction.modelAccepted()) {
    return refuse(
        "Waiting for a validated safety model, so nothing on this computer is being checked.");
  }
  if (installedSha256 && text::lowercased(*installedSha256) != instruction.modelSha256) {
    return refuse(
        "The picture model on this computer is not the accepted release, so nothing is being "
        "checked.");
  }
  if (!instruction.scanFolder || instruction.scanFolder->empty()) {
    return refuse("No folder has been chosen on this computer.");
  }
  if (!instruction.checkPhotos && !instruction.checkVideos) {
    return refuse(
        "Checking is on but neither pictures nor videos were chosen, so nothing is being "
        "checked.");
  }
  if (folderExists) {
    return {.shouldScan = true, .appliedVersion = instruction.version, .refusal = std::nullopt};
  }
  return refuse(
      "The chosen folder is not there any more, so nothing on this computer is being checked.");
}

}  // namespace brindlecove
