#include "agent/host/MediaScanHost.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "agent/host/VisionImageClassifier.h"
#include "core/base/FolderChain.h"
#include "core/base/Uuid.h"
#include "core/pictures/ServedRelease.h"
#include "platform/CurlHttpTransport.h"
#include "platform/PictureServices.h"
#include "platform/linux/FileSystemMediaSource.h"
#include "platform/linux/OfferedFolders.h"

namespace brindlecove {

MediaScanHost::MediaScanHost(Paths paths, Collaborators collaborators)
    : paths_(std::move(paths)),
      keepAlive_(std::move(collaborators.keepAlive)),
      source_(std::move(collaborators.source)),
      loadClassifier_(std::move(collaborators.loadClassifier)),
      offeredFolders_(std::move(collaborators.offeredFolders)),
      recordServedRelease_(std::move(collaborators.recordServedRelease)),
      outbox_(paths_.outboxPath, kOutboxCapacity),
      provisioning_(std::move(collaborators.provisioning)) {
  stateStamp_ = stampOf(paths_.statePath);
  state_.reset(new MediaScanState(MediaScanState::load(paths_.statePath)));
  // Every host tidies the store, whichever command builds it.
  provisioning_->store().sweep();
}

MediaScanning MediaScanHost::scanning() {
  const std::shared_ptr<MediaScanHost> self = shared_from_this();
  MediaScanning table;
  table.offeredFolders = offeredFolders_;
  table.canScan = [self] { return self->canScan(); };
  table.folderExists = [self](const std::string& path) { return self->folderExists(path); };
  table.scan = [self](const std::string& folder, MediaScanner::Kinds kinds) {
    // The daemon has no enrollment to give, so no finding is ever stored.
    return self->scan(folder, kinds, "");
  };
  table.revoke = [self] { self->revoke(); };
  table.installedSha256 = [self] { return self->installedSha256(); };
  table.recordServedRelease = [self](const std::optional<std::string>& sha256) {
    // Written only into the model folder as resolved, never through a link of someone else.
    if (const auto root = self->provisioning_->store().trustedRoot()) {
      self->recordServedRelease_(sha256, *root);
    }
  };
  return table;
}

bool MediaScanHost::canScan() const {
  return loadClassifier_(paths_.modelDirectory)->card().has_value();
}

bool MediaScanHost::folderExists(const std::string& path) const {
  // As the walk reaches it: a folder behind someone else's link is not there.
  return !path.empty() && openFolderThroughOwnedLinks(path).has_value();
}

MediaScanning::Result MediaScanHost::scan(const std::string& folder,
                                          MediaScanner::Kinds kinds,
                                          const std::string& enrollment) {
  const std::shared_ptr<const ImageClassifying> classifier = loadClassifier_(paths_.modelDirectory);
  const std::optional<ImageModelCard> card = classifier->card();
  std::shared_ptr<MediaScanner> scanner;
  int64_t generation = 0;
  {
    std::lock_guard lock(gate_);
    reloadIfChanged();
    scanner = std::make_shared<MediaScanner>(*classifier, *source_, *state_, kLimits);
    running_ = scanner;
    generation = generation_;
  }
  scanner->setOnFinding(
      [this, enrollment, card, generation](const std::string&, const MediaFinding& finding) {
        return storeFinding(enrollment, card, generation, finding);
      });
  MediaScanPass pass = scanner->scan(folder, kinds, std::chrono::system_clock::now());
  {
    std::lock_guard lock(gate_);
    running_.reset();
    // A forget in another process while the pass ran wins over what the pass remembered.
    if (stampOf(paths_.statePath) != stateStamp_) {
      reloadIfChanged();
    } else {
      saveState();
    }
  }
  return {card, std::move(pass)};
}

bool MediaScanHost::storeFinding(const std::string& enrollment,
                                 const std::optional<ImageModelCard>& card,
                                 int64_t generation,
                                 const MediaFinding& finding) {
  if (enrollment.empty() || !card) {
    return false;
  }
  std::lock_guard lock(gate_);
  if (generation != generation_) {
    return false;
  }
  PendingFinding pending;
  pending.id = makeUpperCaseUuid();
  pending.enrollment = enrollment;
  pending.modelName = card->name;
  pending.modelVersion = card->version;
  pending.threshold = card->measured.threshold;
  pending.contentHash = finding.contentHash;
  pending.kind = finding.kind;
  pending.confidence = finding.confidence;
  pending.foundAt = finding.foundAt;
  pending.framesSampled = finding.framesSampled;
  pending.framesFlagged = finding.framesFlagged;
  return outbox_.add({pending});
}

void MediaScanHost::revoke() {
  std::shared_ptr<MediaScanner> scanner;
  {
    std::lock_guard lock(gate_);
    ++generation_;
    scanner = running_;
  }
  if (scanner) {
    scanner->cancel();
  }
  {
    std::lock_guard lock(gate_);
    state_->clear();
    saveState();
  }
  outbox_.clear();
}

std::optional<std::string> MediaScanHost::installedSha256() {
  const std::optional<InstalledModelRelease> release = provisioning_->store().active();
  if (!release) {
    return std::nullopt;
  }
  std::lock_guard lock(digestLock_);
  if (digestCache_ && digestCache_->first == release->id) {
    return digestCache_->second;
  }
  std::optional<std::string> digest = ModelReleaseStore::digestOfFile(release->artifact);
  if (digest) {
    digestCache_ = std::pair(release->id, *digest);
  }
  return digest;
}

std::string MediaScanHost::describe(const std::optional<ScanInstruction>& instruction) const {
  if (!instruction) {
    return kNotTold;
  }
  if (!instruction->scanEnabled) {
    return kNotAsked;
  }
  if (auto reason = loadClassifier_(paths_.modelDirectory)->unavailableReason()) {
    return *reason;
  }
  const std::string folder = instruction->scanFolder.value_or("");
  if (folder.empty()) {
    return kNoFolder;
  }
  if (!instruction->checkPhotos && !instruction->checkVideos) {
    return kNoKinds;
  }
  if (!folderExists(folder)) {
    return kFolderGone;
  }
  const char* kinds = !instruction->checkVideos   ? "pictures"
                      : !instruction->checkPhotos ? "videos"
                                                  : "pictures and videos";
  return std::string("Checking ") + kinds + " in " + folder + ".";
}

std::optional<MediaScanHost::FileStamp> MediaScanHost::stampOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return FileStamp{status.st_dev, status.st_ino, static_cast<int64_t>(status.st_size),
                   nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

void MediaScanHost::reloadIfChanged() {
  const std::optional<FileStamp> stamp = stampOf(paths_.statePath);
  if (stamp == stateStamp_) {
    return;
  }
  state_.reset(new MediaScanState(MediaScanState::load(paths_.statePath)));
  stateStamp_ = stamp;
}

void MediaScanHost::saveState() {
  state_->save(paths_.statePath);
  stateStamp_ = stampOf(paths_.statePath);
}

namespace {

// The platform services the daemon's and the commands' hosts work through.
struct LinuxMediaServices {
  explicit LinuxMediaServices(std::shared_ptr<const PictureServices> services)
      : pictures(std::move(services)), source(pictures->frames()) {}

  const std::shared_ptr<const PictureServices> pictures;
  CurlHttpTransport transport;
  FileSystemMediaSource source;
};

}  // namespace

std::shared_ptr<MediaScanHost> makeMediaScanHost(const AgentSettings& settings,
                                                 std::shared_ptr<const PictureServices> pictures) {
  MediaScanHost::Paths paths;
  paths.modelDirectory = settings.imageModelDirectory.value_or(ModelReleaseStore::kDefaultRoot);
  return makeMediaScanHost(std::move(paths), std::move(pictures));
}

std::shared_ptr<MediaScanHost> makeMediaScanHost(MediaScanHost::Paths paths,
                                                 std::shared_ptr<const PictureServices> pictures) {
  const auto services = std::make_shared<LinuxMediaServices>(std::move(pictures));
  MediaScanHost::Collaborators collaborators;
  collaborators.source = std::shared_ptr<const MediaFileSource>(services, &services->source);
  collaborators.loadClassifier = [services](const std::filesystem::path& root) {
    const PictureServices& pictures = *services->pictures;
    return std::make_shared<const VisionImageClassifier>(VisionImageClassifier::load(
        root, {pictures.decoder(), pictures.frames(), pictures.runtime()}));
  };
  collaborators.offeredFolders = [] { return OfferedFolders::current(); };
  collaborators.recordServedRelease = ServedRelease::record;
  collaborators.provisioning = std::make_unique<ImageModelProvisioning>(
      paths.modelDirectory, ImageModelProvisioning::catalogue(), services->pictures->runtime(),
      ModelDownload(services->transport));
  collaborators.keepAlive = services;
  return std::make_shared<MediaScanHost>(std::move(paths), std::move(collaborators));
}

}  // namespace brindlecove
