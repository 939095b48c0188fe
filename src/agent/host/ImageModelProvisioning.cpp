#include "agent/host/ImageModelProvisioning.h"

#include <system_error>
#include <utility>

#include "core/base/AtomicFile.h"
#include "core/base/Text.h"
#include "core/pictures/ImageModelCard.h"
#include "platform/linux/ChildProcessCall.h"

namespace brindlecove {

std::string MacInstallOutcome::sentence() const {
  if (const auto* refusal = std::get_if<Refused>(&value)) {
    return refusal->sentence;
  }
  return {};
}

std::vector<MacModelRelease> ImageModelProvisioning::catalogue() {
  return {};
}

std::string ImageModelProvisioning::unknownModel(const std::string& name) {
  return "This build does not know a picture-checking model called \"" + name + "\".";
}

std::string ImageModelProvisioning::notPrepared(const std::string& description) {
  return "The model could not be prepared on this computer: " + description + ".";
}

ImageModelProvisioning::ImageModelProvisioning(std::filesystem::path root,
                                               std::vector<MacModelRelease> catalogue,
                                               const ModelRuntime& runtime,
                                               ModelDownload download,
                                               uid_t trustedOwner)
    : store_(root, ModelReleaseStore::systemClock(), trustedOwner),
      root_(std::move(root)),
      catalogue_(std::move(catalogue)),
      runtime_(runtime),
      download_(download) {}

MacInstallOutcome ImageModelProvisioning::install(const std::string& name) {
  const MacModelRelease* entry = nullptr;
  for (const auto& release : catalogue_) {
    if (release.name == name) {
      entry = &release;
      break;
    }
  }
  if (entry == nullptr) {
    return {MacInstallOutcome::Refused{unknownModel(name)}};
  }
  int64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    if (installing_) {
      return {MacInstallOutcome::Refused{kAlreadyDownloading}};
    }
    installing_ = true;
    epoch = epoch_;
  }
  const auto card = ImageModelCard::read(entry->card);
  if (!card) {
    return giveUp(std::nullopt, kCardUnreadable);
  }
  const std::string pinned = text::lowercased(entry->sha256);
  if (card->name != entry->name || card->version != entry->version || card->sha256 != pinned) {
    return giveUp(std::nullopt, kCardMismatch);
  }
  const std::optional<ModelStaging> staging = store_.staging();
  if (!staging) {
    return giveUp(std::nullopt, kNowhere);
  }
  const std::filesystem::path folder = staging->path();
  const std::filesystem::path artifact = folder / kArtifactName;
  const std::optional<std::string> digest = download(entry->url, artifact, epoch);
  if (!digest) {
    return giveUp(staging, kNotDownloaded);
  }
  if (*digest != pinned) {
    return giveUp(staging, kWrongDigest);
  }
  // The runtime parses bytes from the network and runs them once: in a child process, so
  // that a model that crashes the runtime is only refused. A fork rather than a new program:
  // the installing command has no other thread, and the picture libraries are first loaded
  // in the child, so the parent never maps them.
  const auto prepared = callInChildProcess(
      [&] { return runtime_.compile(artifact, folder / kCompiledName, card->inputSize); },
      kRuntimeStopped);
  if (!prepared) {
    return giveUp(staging, notPrepared(prepared.error()));
  }
  // A release is committed only after the child prepared it.
  const std::string cardSha256 = ModelReleaseStore::digest(entry->card);
  const std::string id = ModelReleaseStore::id(entry->name, entry->version, *digest, cardSha256);
  const ModelManifest manifest{id, entry->name, entry->version, kArtifactName, *digest, cardSha256};
  if (!writeFileAtomically(folder / ModelReleaseStore::kCardName, entry->card) ||
      !writeFileAtomically(folder / ModelReleaseStore::kManifestName, manifest.json())) {
    return giveUp(staging, kNotStored);
  }
  {
    std::unique_lock guard(lock_);
    if (epoch_ != epoch) {
      guard.unlock();
      return giveUp(staging, kChangedMeanwhile);
    }
    if (!store_.commit(folder, id)) {
      guard.unlock();
      return giveUp(staging, kNotPlaced);
    }
    ++epoch_;
  }
  store_.sweep();
  {
    std::lock_guard guard(lock_);
    installing_ = false;
  }
  if (card->measuredByThisProject) {
    return {MacInstallOutcome::Installed{card->name, card->version}};
  }
  return {MacInstallOutcome::InstalledUnmeasured{card->name, card->version}};
}

std::optional<std::string> ImageModelProvisioning::download(const std::string& url,
                                                            const std::filesystem::path& target,
                                                            int64_t epoch) const {
  // Six requests at most: the first and five redirects, each https and each made only while
  // nothing else changed the installed state.
  if (!ModelDownload::isHttps(url) || !epochIs(epoch)) {
    return std::nullopt;
  }
  int redirects = 0;
  const ModelDownload::Approve approve = [&](const std::string& next) {
    ++redirects;
    return redirects <= ModelDownload::mostRedirects && ModelDownload::isHttps(next) &&
           epochIs(epoch);
  };
  return download_.attempt(url, target, approve);
}

bool ImageModelProvisioning::epochIs(int64_t epoch) const {
  std::lock_guard guard(lock_);
  return epoch_ == epoch;
}

MacInstallOutcome ImageModelProvisioning::giveUp(const std::optional<ModelStaging>& staging,
                                                 std::string sentence) {
  if (staging) {
    std::error_code ignored;
    std::filesystem::remove_all(staging->path(), ignored);
  }
  {
    std::lock_guard guard(lock_);
    installing_ = false;
  }
  return {MacInstallOutcome::Refused{std::move(sentence)}};
}

bool ImageModelProvisioning::revoke() {
  bool cleared = false;
  {
    std::lock_guard guard(lock_);
    ++epoch_;
    cleared = store_.clear();
  }
  store_.sweep();
  return cleared;
}

std::optional<InstalledModelRelease> ImageModelProvisioning::active() const {
  return store_.active();
}

void ImageModelProvisioning::recover() {
  store_.sweep();
}

std::optional<MacModelRelease> ImageModelProvisioning::updateAvailable() const {
  if (catalogue_.empty()) {
    return std::nullopt;
  }
  const MacModelRelease& newest = catalogue_.back();
  const auto installed = store_.active();
  if (installed && installed->card.name == newest.name &&
      installed->card.version == newest.version) {
    return std::nullopt;
  }
  return newest;
}

}  // namespace brindlecove
