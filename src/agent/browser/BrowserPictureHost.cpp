/*
 * Answers a browser extension's picture checks over a pair of descriptors, and writes the
 * manifests through which browsers find this program. The public serve checks the origin, moves
 * replies off standard output and hands a loader to the second serve, which builds the host and
 * runs the message exchange. load decides whether the host can classify or just carries a reason
 * why not. A refused model is thus still served, as a host with a reason and no classifier.
 */
#include "agent/browser/BrowserPictureHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/host/VisionImageClassifier.h"
#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/UniqueFd.h"
#include "core/pictures/ModelReleaseStore.h"
#include "core/pictures/NativeMessaging.h"
#include "core/pictures/ServedRelease.h"
#include "platform/PictureServices.h"

namespace brindlecove {
namespace {

using nlohmann::json;

// The classifier with the platform services it works through, kept together since the
// classifier refers to them.
struct LoadedClassifier {
  // Declared before the classifier, so it is destroyed after it.
  std::shared_ptr<const PictureServices> pictures;
  std::optional<VisionImageClassifier> classifier;
};

// Call it directly after the failing system call, since a later call may overwrite errno.
std::error_code lastError() {
  return std::error_code(errno, std::system_category());
}

std::expected<void, std::error_code> writeManifest(const std::filesystem::path& path,
                                                   const std::string& text) {
  // In place: the browsers read the file whenever the extension connects.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    return std::unexpected(lastError());
  }
  if (auto written = writeAll(fd.get(), text); !written) {
    return written;
  }
  // The mode given to open is reduced by the umask and ignored for a file that already exists.
  // With a umask of 077 a new file would be 0600, which a browser run by another user could not
  // read.
  if (::fchmod(fd.get(), 0644) != 0) {
    return std::unexpected(lastError());
  }
  return {};
}

}  // namespace

std::optional<ImageVerdict> BrowserPictureHost::classify(std::span<const uint8_t> data) const {
  // A host built with a reason alone has no classifier, and calling an empty std::function would
  // throw.
  if (!classifier_) {
    return std::nullopt;
  }
  return classifier_(data);
}

int BrowserPictureHost::serve(const std::string& origin,
                              const AgentSettings& settings,
                              std::shared_ptr<const PictureServices> pictures) {
  // Tested before the standard streams are touched. The other overload tests it again because it
  // can be called on its own.
  if (!NativeMessaging::originAllowed(origin, settings.browserExtensionIds)) {
    return 2;
  }
  // Only frames may reach the browser: replies go to a copy of standard output, and
  // whatever a library prints lands on standard error instead.
  UniqueFd replies(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (replies) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  // If the copy could not be made, standard output was not redirected either and still carries the
  // replies. The copy stays open until this call returns.
  return serve(origin, settings, STDIN_FILENO, replies ? replies.get() : STDOUT_FILENO,
               [pictures = std::move(pictures)](const std::filesystem::path& directory) {
                 return load(directory, pictures);
               });
}

// Refuses in a fixed order: no active release, then an unmeasured one, then one whose digest
// differs from the accepted one. The model is loaded after all three have passed, and from the
// second refusal on the card is returned with the reason.
BrowserPictureHost BrowserPictureHost::load(const std::filesystem::path& modelDirectory,
                                            std::shared_ptr<const PictureServices> pictures,
                                            uid_t modelOwner) {
  const ModelReleaseStore store(modelDirectory, ModelReleaseStore::systemClock(), modelOwner);
  const auto release = store.active();
  if (!release) {
    return {std::nullopt, kNoModel};
  }
  if (!release->card.measuredByThisProject) {
    return {release->card, kNotMeasured};
  }
  // Everything else comes from the folder as the store resolved it.
  const auto served = ServedRelease::read(release->root);
  // The artifact is hashed only when there is an accepted digest to compare it with. A digest that
  // could not be computed is an empty optional, which differs from the accepted one and so refuses
  // the model.
  const auto installed = served ? ModelReleaseStore::digestOfFile(release->artifact) : std::nullopt;
  if (!served || installed != served) {
    return {release->card, kNotServed};
  }
  // Shared because std::function needs a copyable callable. Each copy keeps the classifier and its
  // services alive after load has returned.
  auto loaded = std::make_shared<LoadedClassifier>();
  loaded->pictures = std::move(pictures);
  const PictureServices& services = *loaded->pictures;
  loaded->classifier.emplace(VisionImageClassifier::load(
      release->root,
      {services.decoder(), services.frames(), services.runtime(), nullptr, {}, modelOwner}));
  const VisionImageClassifier& classifier = *loaded->classifier;
  // The classifier may still report a reason of its own here, which is passed on beside the
  // closure.
  return {classifier.card() ? classifier.card() : release->card, classifier.unavailableReason(),
          [loaded](std::span<const uint8_t> data) { return loaded->classifier->classify(data); }};
}

int BrowserPictureHost::serve(const std::string& origin,
                              const AgentSettings& settings,
                              int input,
                              int output,
                              const Loader& loader) {
  if (!NativeMessaging::originAllowed(origin, settings.browserExtensionIds)) {
    return 2;
  }
  const std::filesystem::path directory =
      settings.imageModelDirectory.value_or(kDefaultModelDirectory);
  const BrowserPictureHost host = loader(directory);
  NativeMessaging::serve(
      [input](std::size_t count) { return std::optional(readUpTo(input, count)); },
      // A browser that has gone away fails the write; the next read
      // then finds the end of input.
      [output](std::string_view bytes) { (void)writeAll(output, bytes); }, &host);
  return 0;
}

std::string BrowserPictureHost::manifest(const std::filesystem::path& executable,
                                         const std::vector<std::string>& extensionIds) {
  json origins = json::array();
  for (const auto& id : extensionIds) {
    origins.push_back("chrome-extension://" + id + "/");
  }
  const json document = {
      {"allowed_origins", origins},
      {"description", kManifestDescription},
      {"name", NativeMessaging::hostName},
      {"path", executable.string()},
      {"type", "stdio"},
  };
  // Bytes that are not valid UTF-8, possible in a path, are replaced; the default handling would
  // throw instead.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// The same text goes to each directory. Manifests written before a failure stay in place, and the
// caller gets the error without the list of paths.
std::expected<std::vector<std::filesystem::path>, std::error_code>
BrowserPictureHost::installManifests(const std::filesystem::path& executable,
                                     const std::vector<std::string>& extensionIds,
                                     const NativeHostDirectories& directories) {
  const std::string text = manifest(executable, extensionIds);
  const std::string fileName = std::string(NativeMessaging::hostName) + ".json";
  std::vector<std::filesystem::path> written;
  for (const auto& directory : directories.manifestDirectories()) {
    if (const auto error = createFolders(directory, 0755)) {
      return std::unexpected(error);
    }
    const std::filesystem::path path = directory / fileName;
    if (auto result = writeManifest(path, text); !result) {
      return std::unexpected(result.error());
    }
    written.push_back(path);
  }
  return written;
}

}  // namespace brindlecove
