#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/host/ModelDownload.h"
#include "core/pictures/ModelReleaseStore.h"
#include "platform/ModelRuntime.h"

namespace brindlecove {

// One installable release of the catalogue.
struct MacModelRelease {
  std::string name;
  std::string version;
  std::string url;     // where the model file is downloaded from
  std::string sha256;  // the model file's SHA-256 in hexadecimal; compared lower-cased
  std::string card;    // the full JSON text of the model card

  friend bool operator==(const MacModelRelease&, const MacModelRelease&) = default;
};

// What an install came to.
struct MacInstallOutcome {
  // Installed, active and used for checking.
  struct Installed {
    std::string name;
    std::string version;
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  // Installed and active, but its makers did not measure it, so it is not used.
  struct InstalledUnmeasured {
    std::string name;
    std::string version;
    friend bool operator==(const InstalledUnmeasured&, const InstalledUnmeasured&) = default;
  };
  // Nothing was changed; the sentence says why.
  struct Refused {
    std::string sentence;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<Installed, InstalledUnmeasured, Refused> value;

  bool refused() const { return std::holds_alternative<Refused>(value); }
  // The refusal's sentence; empty for an install.
  std::string sentence() const;

  friend bool operator==(const MacInstallOutcome&, const MacInstallOutcome&) = default;
};

// Installs vetted model releases from the catalogue into the model store and removes them.
// Installs and removals through one object are kept apart by `epoch` and `installing`;
// other processes share only the store on disk.
class ImageModelProvisioning {
 public:
  static constexpr char kArtifactName[] = "model.mlmodel";
  static constexpr char kCompiledName[] = "model.mlmodelc";

  static constexpr char kAlreadyDownloading[] = "A model is already being downloaded.";
  static constexpr char kCardUnreadable[] =
      "The description that came with this model could not be read.";
  static constexpr char kCardMismatch[] =
      "The description that came with this model does not match it.";
  static constexpr char kNowhere[] = "There was nowhere to put the model on this computer.";
  static constexpr char kNotDownloaded[] =
      "The model could not be downloaded, so nothing was changed. The one already installed, if "
      "any, is untouched.";
  static constexpr char kWrongDigest[] =
      "What was downloaded is not the model this build expects, so nothing was installed.";
  static constexpr char kNotStored[] = "The model could not be stored on this computer.";
  static constexpr char kChangedMeanwhile[] =
      "Picture checking was changed while the model was downloading, so nothing was installed.";
  static constexpr char kNotPlaced[] =
      "The model could not be put in place, so nothing was changed.";
  // What notPrepared says of a model whose preparation stopped the process doing it.
  static constexpr char kRuntimeStopped[] = "the model runtime stopped while preparing it";

  // The releases this build can install: none.
  static std::vector<MacModelRelease> catalogue();
  // "This build does not know a picture-checking model called "name"."
  static std::string unknownModel(const std::string& name);
  // "The model could not be prepared on this computer: " + description + "."
  static std::string notPrepared(const std::string& description);

  // Touches no file. `runtime` and the download's transport must outlive the object;
  // `trustedOwner` is who besides root may own the model folder (tests).
  ImageModelProvisioning(std::filesystem::path root,
                         std::vector<MacModelRelease> catalogue,
                         const ModelRuntime& runtime,
                         ModelDownload download,
                         uid_t trustedOwner = 0);
  ImageModelProvisioning(const ImageModelProvisioning&) = delete;
  ImageModelProvisioning& operator=(const ImageModelProvisioning&) = delete;

  // Downloads, checks, prepares and activates the catalogue entry called `name`. Blocks for
  // the whole download and preparation. The preparation runs in a child process made with
  // fork, so the caller must have no other thread (the install command has none).
  MacInstallOutcome install(const std::string& name);
  // Makes no release active; true when the pointer is gone.
  bool revoke();
  std::optional<InstalledModelRelease> active() const;
  const std::vector<MacModelRelease>& known() const { return catalogue_; }
  void recover();
  // The newest catalogue entry when it is not the one installed.
  std::optional<MacModelRelease> updateAvailable() const;

  const ModelReleaseStore& store() const { return store_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  bool epochIs(int64_t epoch) const;
  // Downloads into `target`: the digest, or the refusal.
  std::optional<std::string> download(const std::string& url,
                                      const std::filesystem::path& target,
                                      int64_t epoch) const;
  MacInstallOutcome giveUp(const std::optional<ModelStaging>& staging, std::string sentence);

  ModelReleaseStore store_;
  const std::filesystem::path root_;
  const std::vector<MacModelRelease> catalogue_;
  const ModelRuntime& runtime_;
  const ModelDownload download_;
  mutable std::mutex lock_;
  int64_t epoch_ = 0;        // guarded by lock_
  bool installing_ = false;  // guarded by lock_
};

}  // namespace brindlecove
