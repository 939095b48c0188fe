#include "core/pictures/ModelReleaseStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/FolderChain.h"
#include "core/base/JsonRead.h"
#include "core/base/Sha256.h"
#include "core/base/Text.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashChunk = 1'048'576;
// Far above any real manifest or card; a bigger file is not one of ours.
constexpr std::size_t kMostManifestBytes = 1 << 20;
constexpr std::size_t kMostCardBytes = 4 << 20;
constexpr std::size_t kMostPointerBytes = 4096;
constexpr int kStagingNameAttempts = 1000;

const char* const kManifestKeys[] = {"release_id",      "name",       "version", "artifact",
                                     "artifact_sha256", "card_sha256"};

// Letters, marks and numbers of any script, "-" and "_": nothing that can make a path
// leave the releases folder.
bool isReleaseId(std::string_view id) {
  if (id.empty()) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
  const auto length = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
    const bool alphanumeric = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    if (!alphanumeric && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

std::optional<std::string> readText(const fs::path& path, std::size_t maxBytes) {
  auto bytes = readRegularFile(path, maxBytes);
  if (!bytes || !text::isValidUtf8(*bytes)) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool entryExists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Holds an exclusive lock on a folder for the life of the object.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) {
      return;
    }
    int result = 0;
    while ((result = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
      fd_.reset();
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

std::string ModelManifest::json() const {
  const nlohmann::json object = {
      {"release_id", id},
      {"name", name},
      {"version", version},
      {"artifact", artifactName},
      {"artifact_sha256", artifactSha256},
      {"card_sha256", cardSha256},
  };
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";  // text that is not UTF-8
  }
}

std::optional<ModelManifest> ModelManifest::read(std::string_view text) {
  const auto object = json_read::parse(text);
  if (!object || !object->is_object()) {
    return std::nullopt;
  }
  for (const auto& [key, value] : object->items()) {
    if (!value.is_string()) {
      return std::nullopt;
    }
  }
  for (const char* key : kManifestKeys) {
    if (!object->contains(key)) {
      return std::nullopt;
    }
  }
  const auto field = [&](const char* key) { return (*object)[key].get<std::string>(); };
  return ModelManifest{field("release_id"),      field("name"),
                       field("version"),         field("artifact"),
                       field("artifact_sha256"), field("card_sha256")};
}

ModelReleaseStore::ModelReleaseStore(fs::path root, const Clock& clock, uid_t trustedOwner)
    : root_(std::move(root)), clock_(clock), trustedOwner_(trustedOwner) {}

const Clock& ModelReleaseStore::systemClock() {
  static const SystemClock clock;
  return clock;
}

std::string ModelReleaseStore::id(std::string_view name,
                                  std::string_view version,
                                  std::string_view artifactSha256,
                                  std::string_view cardSha256) {
  std::string text;
  text.append(name).append("|").append(version).append("|");
  text.append(artifactSha256).append("|").append(cardSha256);
  return digest(text).substr(0, 24);
}

std::string ModelReleaseStore::digest(std::string_view bytes) {
  return Sha256::hexOf(bytes);
}

std::optional<std::string> ModelReleaseStore::digestOfFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  Sha256 sha;
  std::string chunk(kHashChunk, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return sha.hexDigest();
    }
    sha.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
}

bool ModelReleaseStore::trusted() const {
  std::error_code error;
  const fs::path real = fs::canonical(root_, error);
  return !error && !firstFolderOthersCanChange(real, trustedOwner_);
}

std::optional<std::string> ModelReleaseStore::pointer() const {
  const auto text = readText(root_ / kPointerName, kMostPointerBytes);
  if (!text) {
    return std::nullopt;
  }
  std::string id = text::trimmed(*text);
  if (!isReleaseId(id)) {
    return std::nullopt;
  }
  return id;
}

std::optional<InstalledModelRelease> ModelReleaseStore::active() const {
  if (!trusted()) {
    return std::nullopt;
  }
  const std::optional<std::string> id = pointer();
  if (!id) {
    return std::nullopt;
  }
  return sound(root_ / kReleasesName / *id, *id);
}

std::optional<InstalledModelRelease> ModelReleaseStore::sound(const fs::path& directory,
                                                              const std::string& id) const {
  const auto manifestText = readText(directory / kManifestName, kMostManifestBytes);
  const auto manifest = manifestText ? ModelManifest::read(*manifestText) : std::nullopt;
  if (!manifest) {
    return std::nullopt;
  }
  const auto cardText = readText(directory / kCardName, kMostCardBytes);
  if (!cardText) {
    return std::nullopt;
  }
  auto card = ImageModelCard::read(*cardText);
  if (!card) {
    return std::nullopt;
  }
  const std::string cardSha256 = digest(*cardText);
  const bool identity =
      cardSha256 == manifest->cardSha256 && manifest->name == card->name &&
      manifest->version == card->version &&
      card->sha256 == text::lowercased(manifest->artifactSha256) && manifest->id == id &&
      ModelReleaseStore::id(card->name, card->version, manifest->artifactSha256, cardSha256) == id;
  const fs::path artifact = directory / manifest->artifactName;
  if (!identity || !artifactMatches(artifact, manifest->artifactSha256)) {
    return std::nullopt;
  }
  return InstalledModelRelease{id, directory, std::move(*card), artifact};
}

bool ModelReleaseStore::artifactMatches(const fs::path& path, const std::string& sha256) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  // Inode and change time too: a file swapped in with the same size and a forged
  // modification time is hashed again.
  const std::string key = path.string() + "|" + sha256 + "|" + std::to_string(info.st_size) + "|" +
                          std::to_string(info.st_mtim.tv_sec) + "|" + std::to_string(info.st_ino) +
                          "|" + std::to_string(info.st_ctim.tv_sec) + "." +
                          std::to_string(info.st_ctim.tv_nsec);
  {
    std::lock_guard guard(lock_);
    if (verified_.contains(key)) {
      return true;
    }
  }
  const std::optional<std::string> actual = digestOfFile(path);
  if (!actual || *actual != sha256) {
    return false;
  }
  std::lock_guard guard(lock_);
  verified_.insert(key);
  return true;
}

std::string ModelReleaseStore::milliseconds() const {
  const auto since = clock_.now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<fs::path> ModelReleaseStore::staging() const {
  if (createFolders(root_) || !trusted()) {
    return std::nullopt;
  }
  // Created exclusively: two installs in the same millisecond must not share (or remove)
  // one folder, so a taken name moves on to the next number.
  const auto since = clock_.now().time_since_epoch();
  const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const fs::path folder = root_ / (kStagingPrefix + std::to_string(start + attempt));
    if (::mkdir(folder.c_str(), 0755) == 0) {
      return folder;
    }
    if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool ModelReleaseStore::commit(const fs::path& staging, const std::string& id) const {
  const fs::path releases = root_ / kReleasesName;
  if (!isReleaseId(id) || createFolders(releases) || !trusted()) {
    return false;
  }
  FolderLock locked(root_);
  if (!locked.held()) {
    return false;
  }
  const fs::path target = releases / id;
  if (entryExists(target) && sound(target, id)) {
    removeQuietly(staging);
  } else if (entryExists(target)) {
    const fs::path damaged = releases / (id + kDiscardedSuffix + milliseconds());
    if (::rename(target.c_str(), damaged.c_str()) != 0) {
      return false;
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      ::rename(damaged.c_str(), target.c_str());
      return false;
    }
    removeQuietly(damaged);
  } else if (::rename(staging.c_str(), target.c_str()) != 0) {
    return false;
  }
  if (!writePointer(id)) {
    return false;
  }
  std::lock_guard guard(lock_);
  verified_.clear();
  return true;
}

bool ModelReleaseStore::writePointer(const std::string& id) const {
  return writeFileAtomically(root_ / kPointerName, id).has_value();
}

bool ModelReleaseStore::clear() const {
  const fs::path pointerPath = root_ / kPointerName;
  if (!entryExists(pointerPath)) {
    return true;
  }
  FolderLock locked(root_);
  if (!locked.held()) {
    return false;
  }
  return ::unlink(pointerPath.c_str()) == 0 || errno == ENOENT;
}

void ModelReleaseStore::sweep() const {
  if (!trusted()) {
    return;
  }
  FolderLock locked(root_);
  if (!locked.held()) {
    return;
  }
  const std::optional<std::string> keep = pointer();
  const auto removeEntries = [](const fs::path& folder, const auto& unwanted) {
    std::error_code error;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (unwanted(it->path().filename().string())) {
        doomed.push_back(it->path());
      }
    }
    for (const fs::path& path : doomed) {
      removeQuietly(path);
    }
  };
  // Also what a pointer write killed before its rename left (and the named temporary of
  // earlier builds), which removing the model would otherwise keep for good.
  const std::string pointerTemporary = std::string(kPointerName) + ".tmp";
  removeEntries(root_, [&](const std::string& name) {
    return name.starts_with(kStagingPrefix) || name == pointerTemporary ||
           name.starts_with("." + pointerTemporary);
  });
  removeEntries(root_ / kReleasesName,
                [&](const std::string& name) { return !keep || name != *keep; });
}

}  // namespace brindlecove
