#pragma once

#include <string>

#include "core/pictures/ScanInstruction.h"

// The scan gate's sentences as the server and the parents read them, and an instruction
// that passes every rule, for the tests of the gate and of the round.
namespace brindlecove::testing {

inline const std::string kNoModel =
    "This computer has no picture-checking model installed, so nothing is being checked.";
inline const std::string kWaiting =
    "Waiting for a validated safety model, so nothing on this computer is being checked.";
inline const std::string kWrongRelease =
    "The picture model on this computer is not the accepted release, so nothing is being "
    "checked.";
inline const std::string kNoFolder = "No folder has been chosen on this computer.";
inline const std::string kNoKinds =
    "Checking is on but neither pictures nor videos were chosen, so nothing is being checked.";
inline const std::string kFolderGone =
    "The chosen folder is not there any more, so nothing on this computer is being checked.";

// Scanning on for pictures and videos in a folder, with the release "abc123" accepted.
inline ScanInstruction readyInstruction() {
  return {.scanEnabled = true,
          .checkPhotos = true,
          .checkVideos = true,
          .scanFolder = "/home/kid/Pictures",
          .version = 9,
          .modelState = "accepted",
          .modelSha256 = "abc123"};
}

template <typename Change>
ScanInstruction readyWith(Change change) {
  ScanInstruction instruction = readyInstruction();
  change(instruction);
  return instruction;
}

}  // namespace brindlecove::testing
