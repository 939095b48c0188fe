#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/Clock.h"
#include "core/base/UniqueFd.h"
#include "core/pictures/ImageModelCard.h"

namespace brindlecove {

// manifest.json: binds a release's model file and card together by their digests.
struct ModelManifest {
  std::string id;              // "release_id"
  std::string name;            // "name"
  std::string version;         // "version"
  std::string artifactName;    // "artifact": the model file inside the release folder
  std::string artifactSha256;  // "artifact_sha256"
  std::string cardSha256;      // "card_sha256": of card.json's exact bytes

  // Compact JSON; "{}" when it cannot be written.
  std::string json() const;
  // A JSON object of string values only, holding all six keys; none otherwise.
  static std::optional<ModelManifest> read(std::string_view json);

  friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
};

// A release whose manifest, card, identity and model file were all verified.
struct InstalledModelRelease {
  std::string id;
  std::filesystem::path directory;
  ImageModelCard card;
  std::filesystem::path artifact;
  // The model folder as it was resolved to read the release; what else is read from the
  // folder is read there.
  std::filesystem::path root;

  friend bool operator==(const InstalledModelRelease&, const InstalledModelRelease&) = default;
};

// A staging folder of the store, locked for as long as the object lives: a sweep removes only
// the staging folders it can lock, so none takes this one while it is being filled.
class ModelStaging {
 public:
  ModelStaging(std::filesystem::path path, UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd lock_;  // closing it releases the lock
};

// The vetted image-model releases on disk under one model folder, and the pointer naming
// the active one. Several processes open stores on the same folder; they share only what
// is on disk. Changes (commit, clear, sweep) hold an exclusive lock on the folder so that
// a sweep in one process never removes the release another has just pointed at.
//
// The folder is trusted only when it and every folder above it belong to root (or
// `trustedOwner`) and cannot be written by group or others, and so do releases/ and each
// release folder: anyone who could write there could swap the model under the digests. The
// configured folder is resolved once per use, through links that root (or the owner) owns
// only, and everything is read through the resolved path, so a link re-pointed after the
// check changes nothing. An untrusted folder has no active release and takes no changes.
class ModelReleaseStore {
 public:
  static constexpr char kDefaultRoot[] = "/Library/Application Support/Brindlecove/image-model";
  static constexpr char kPointerName[] = "current-model";
  static constexpr char kReleasesName[] = "releases";
  static constexpr char kManifestName[] = "manifest.json";
  static constexpr char kCardName[] = "card.json";
  static constexpr char kStagingPrefix[] = "staging-";
  static constexpr char kDiscardedSuffix[] = ".damaged-";

  explicit ModelReleaseStore(std::filesystem::path root = kDefaultRoot,
                             const Clock& clock = systemClock(),
                             uid_t trustedOwner = 0);
  ModelReleaseStore(const ModelReleaseStore&) = delete;
  ModelReleaseStore& operator=(const ModelReleaseStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The verified active release; none for anything less.
  std::optional<InstalledModelRelease> active() const;
  // A fresh, empty staging folder, locked (the model folder is created when missing).
  std::optional<ModelStaging> staging() const;
  // Makes the assembled `staging` folder the release `id` and points at it.
  bool commit(const std::filesystem::path& staging, const std::string& id) const;
  // Removes the pointer, an untrusted folder's too (reached through links of root or the
  // owner only); true also when there was none, as where the path names no folder.
  bool clear() const;
  // Removes the staging folders nobody is filling and every release but the pointed one.
  void sweep() const;

  // The model folder resolved through links of root (or the owner) when it, the folders
  // above it and releases/ can only be changed by root (or the owner); none otherwise.
  std::optional<std::filesystem::path> trustedRoot() const;
  bool trusted() const { return trustedRoot().has_value(); }

  // The release id: 24 hex digits of SHA-256 over name|version|artifactSha256|cardSha256.
  static std::string id(std::string_view name,
                        std::string_view version,
                        std::string_view artifactSha256,
                        std::string_view cardSha256);
  static std::string digest(std::string_view bytes);
  // Over the file read in 1 MiB pieces; none when it cannot be opened or read.
  static std::optional<std::string> digestOfFile(const std::filesystem::path& path);

  static const Clock& systemClock();

 private:
  static std::optional<std::string> pointer(const std::filesystem::path& root);
  std::optional<InstalledModelRelease> sound(const std::filesystem::path& root,
                                             const std::string& id) const;
  bool artifactMatches(const std::filesystem::path& path, const std::string& sha256) const;
  static bool writePointer(const std::filesystem::path& root, const std::string& id);
  std::string milliseconds() const;

  std::filesystem::path root_;
  const Clock& clock_;
  uid_t trustedOwner_;
  mutable std::mutex lock_;
  mutable std::set<std::string> verified_;
};

}  // namespace brindlecove
