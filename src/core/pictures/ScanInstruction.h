#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlecove {

// The scan settings that the family's server keeps for this computer.
struct ScanInstruction {
  bool scanEnabled = false;
  bool checkPhotos = false;
  bool checkVideos = false;
  std::optional<std::string> scanFolder;
  std::vector<std::string> listenTo;
  std::optional<std::string> listenLanguage;
  int64_t version = 0;
  std::string modelState = "model_not_ready";
  // The digest of the release the server accepted, lower-cased.
  std::optional<std::string> modelSha256;

  // The server accepted a release and named it.
  bool modelAccepted() const;
  // The settings ask for a scan of something in some folder.
  bool asksForAScan() const;

  // Reads the scan-settings answer. Each key is read on its own, and one that is missing or
  // of another type takes its default; only an answer that is not an object fails.
  static std::expected<ScanInstruction, std::string> decode(const nlohmann::json& answer);

  friend bool operator==(const ScanInstruction&, const ScanInstruction&) = default;
};

// What the agent tells the server about the scan settings.
struct ScanSettingsReport {
  std::vector<std::string> offeredFolders;
  bool supportsMediaScan = false;
  bool supportsGameAudio = false;
  // The instruction version now in force; 0 when it could not be followed.
  int64_t appliedVersion = 0;
  // The refusal, or why the pass did not happen.
  std::optional<std::string> lastError;

  friend bool operator==(const ScanSettingsReport&, const ScanSettingsReport&) = default;
};

}  // namespace brindlecove
