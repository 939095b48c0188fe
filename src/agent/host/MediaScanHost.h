#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/ImageModelProvisioning.h"
#include "core/pictures/FindingOutbox.h"
#include "core/pictures/ImageClassifying.h"
#include "core/pictures/MediaFileSource.h"
#include "core/pictures/MediaScanState.h"
#include "core/pictures/MediaScanner.h"
#include "core/pictures/MediaScanning.h"
#include "core/pictures/ScanInstruction.h"
#include "core/server/AgentSettings.h"
#include "platform/PictureServices.h"

namespace brindlecove {

// Picture checking on this computer, for the daemon and the one-shot commands: the scan
// memory, the findings outbox, the model provisioning and the pass under way. It has no
// thread of its own; a pass runs inside the caller (the daemon's sync).
class MediaScanHost final : public std::enable_shared_from_this<MediaScanHost> {
 public:
  static constexpr char kStatePath[] = "/Library/Application Support/Brindlecove/media-scan.json";
  static constexpr char kOutboxPath[] =
      "/Library/Application Support/Brindlecove/pending-findings.json";
  static constexpr int64_t kOutboxCapacity = 500;
  // The bounds of one pass: with them a pass ends after about three minutes at most.
  static constexpr MediaScanner::Limits kLimits{
      .filesPerPass = 40,
      .maxFileBytes = 67'108'864,
      .framesPerVideo = 8,
      .framesToFlagVideo = 2,
      .maxDepth = 8,
      .entriesPerPass = 2000,
      .longestPass = 180,
      .bytesPerPass = 4'294'967'296,
  };

  static constexpr char kNotTold[] = "This Mac has not been told whether to check any pictures.";
  static constexpr char kNotAsked[] = "Nobody has asked this Mac to check any pictures.";
  static constexpr char kNoFolder[] = "No folder has been chosen for this Mac to check.";
  static constexpr char kNoKinds[] =
      "Neither pictures nor videos were chosen, so nothing is being checked.";
  static constexpr char kFolderGone[] =
      "The chosen folder is not there any more, so nothing is being checked.";

  // Loads the classifier of the model folder afresh; never null.
  using ClassifierLoader =
      std::function<std::shared_ptr<const ImageClassifying>(const std::filesystem::path&)>;
  // Records (or with none or empty, forgets) the accepted release's digest in the folder.
  using ServedReleaseRecorder = std::function<void(const std::optional<std::string>& sha256,
                                                   const std::filesystem::path& directory)>;

  struct Paths {
    std::filesystem::path modelDirectory = ModelReleaseStore::kDefaultRoot;
    std::filesystem::path statePath = kStatePath;
    std::filesystem::path outboxPath = kOutboxPath;
  };

  struct Collaborators {
    std::shared_ptr<const MediaFileSource> source;
    ClassifierLoader loadClassifier;
    std::function<std::vector<std::string>()> offeredFolders;
    ServedReleaseRecorder recordServedRelease;
    // Its store's root is the model folder.
    std::unique_ptr<ImageModelProvisioning> provisioning;
    // Kept alive for as long as the host (the platform services the others point into).
    std::shared_ptr<const void> keepAlive;
  };

  // Loads the scan memory and sweeps the model store.
  MediaScanHost(Paths paths, Collaborators collaborators);
  MediaScanHost(const MediaScanHost&) = delete;
  MediaScanHost& operator=(const MediaScanHost&) = delete;

  // The seven callbacks over this host; each but the first keeps the host alive.
  MediaScanning scanning();

  bool canScan() const;
  // Whether the folder is there as a pass reaches it: through links that root owns only.
  bool folderExists(const std::string& path) const;
  // One pass; never fails. A flagged file is stored in the outbox only with an enrollment.
  MediaScanning::Result scan(const std::string& folder,
                             MediaScanner::Kinds kinds,
                             const std::string& enrollment);
  // Stops the pass under way, forgets what was scanned and empties the outbox.
  void revoke();
  // The active release's artifact digest, computed once per release.
  std::optional<std::string> installedSha256();
  // One sentence on what picture checking does on this computer.
  std::string describe(const std::optional<ScanInstruction>& instruction) const;

  ImageModelProvisioning& provisioning() { return *provisioning_; }
  const std::filesystem::path& modelDirectory() const { return paths_.modelDirectory; }

 private:
  // The identity of media-scan.json as this host last read or wrote it.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static std::optional<FileStamp> stampOf(const std::filesystem::path& path);

  bool storeFinding(const std::string& enrollment,
                    const std::optional<ImageModelCard>& card,
                    int64_t generation,
                    const MediaFinding& finding);
  // Under gate_: another process rewrote the memory (a forget): take its version.
  void reloadIfChanged();
  void saveState();

  const Paths paths_;
  std::shared_ptr<const void> keepAlive_;
  std::shared_ptr<const MediaFileSource> source_;
  ClassifierLoader loadClassifier_;
  std::function<std::vector<std::string>()> offeredFolders_;
  ServedReleaseRecorder recordServedRelease_;

  mutable std::mutex gate_;
  std::unique_ptr<MediaScanState> state_;  // replaced only under gate_
  std::optional<FileStamp> stateStamp_;    // guarded by gate_
  std::shared_ptr<MediaScanner> running_;  // guarded by gate_
  int64_t generation_ = 0;                 // guarded by gate_
  FindingOutbox outbox_;
  std::unique_ptr<ImageModelProvisioning> provisioning_;

  std::mutex digestLock_;
  std::optional<std::pair<std::string, std::string>> digestCache_;  // release id, digest
};

// The host for this computer: the settings' model folder (else the default one), the
// file-system media source, the built-in catalogue, pictures checked through `pictures`.
std::shared_ptr<MediaScanHost> makeMediaScanHost(const AgentSettings& settings,
                                                 std::shared_ptr<const PictureServices> pictures);
// The same host with its files at `paths`.
std::shared_ptr<MediaScanHost> makeMediaScanHost(MediaScanHost::Paths paths,
                                                 std::shared_ptr<const PictureServices> pictures);

}  // namespace brindlecove
