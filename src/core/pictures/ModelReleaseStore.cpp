#include "core/pictures/ModelReleaseStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/FolderChain.h"
#include "core/base/JsonRead.h"
#include "core/base/Sha256.h"
#include "core/base/SweepLock.h"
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

// The names in `folder` that `wanted` picks; listed in full before anything is removed.
std::vector<std::string> namesIn(const fs::path& folder,
                                 const std::function<bool(const std::string&)>& wanted) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (wanted(name)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Holds an exclusive lock on a folder for the life of the object.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : FolderLock(
            UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {}
  explicit FolderLock(UniqueFd folder) : fd_(std::move(folder)) {
    if (fd_ && !lockExclusively(fd_.get(), true)) {
      fd_.reset();
    }
  }
  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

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

std::optional<fs::path> ModelReleaseStore::trustedRoot() const {
  const std::optional<fs::path> real = resolveThroughOwnedLinks(root_, trustedOwner_);
  if (!real || firstFolderOthersCanChange(*real, trustedOwner_)) {
    return std::nullopt;
  }
  // Made by the first commit; until then nobody else can make it, the folder being root's.
  const fs::path releases = *real / kReleasesName;
  if (entryExists(releases) && !onlyOwnerCanChange(releases, trustedOwner_)) {
    return std::nullopt;
  }
  return real;
}

std::optional<std::string> ModelReleaseStore::pointer(const fs::path& root) {
  const auto text = readText(root / kPointerName, kMostPointerBytes);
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
  const std::optional<fs::path> root = trustedRoot();
  const std::optional<std::string> id = root ? pointer(*root) : std::nullopt;
  if (!id) {
    return std::nullopt;
  }
  return sound(*root, *id);
}

std::optional<InstalledModelRelease> ModelReleaseStore::sound(const fs::path& root,
                                                              const std::string& id) const {
  const fs::path directory = root / kReleasesName / id;
  if (!onlyOwnerCanChange(directory, trustedOwner_)) {
    return std::nullopt;
  }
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
  return InstalledModelRelease{id, directory, std::move(*card), artifact, root};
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

std::optional<ModelStaging> ModelReleaseStore::staging() const {
  if (createFolders(root_)) {
    return std::nullopt;
  }
  const std::optional<fs::path> root = trustedRoot();
  if (!root) {
    return std::nullopt;
  }
  // Created exclusively: two installs in the same millisecond must not share (or remove)
  // one folder, so a taken name moves on to the next number. A sweep may take a new folder
  // before it is locked; the next name is tried then too.
  const auto since = clock_.now().time_since_epoch();
  const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const fs::path folder = *root / (kStagingPrefix + std::to_string(start + attempt));
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno != EEXIST) {
        return std::nullopt;
      }
      continue;
    }
    UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock && lockWhileNamed(lock.get(), folder)) {
      return ModelStaging(folder, std::move(lock));
    }
  }
  return std::nullopt;
}

bool ModelReleaseStore::commit(const fs::path& staging, const std::string& id) const {
  const std::optional<fs::path> root = isReleaseId(id) ? trustedRoot() : std::nullopt;
  if (!root) {
    return false;
  }
  const fs::path releases = *root / kReleasesName;
  if (createFolders(releases) || !onlyOwnerCanChange(releases, trustedOwner_)) {
    return false;
  }
  FolderLock locked(*root);
  if (!locked.held()) {
    return false;
  }
  const fs::path target = releases / id;
  if (entryExists(target) && sound(*root, id)) {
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
  if (!writePointer(*root, id)) {
    return false;
  }
  std::lock_guard guard(lock_);
  verified_.clear();
  return true;
}

bool ModelReleaseStore::writePointer(const fs::path& root, const std::string& id) {
  return writeFileAtomically(root / kPointerName, id).has_value();
}

bool ModelReleaseStore::clear() const {
  // Trusted or not, the folder is reached through root's links only: an untrusted folder's
  // pointer goes too, so that its release does not come back once the folder is mended, and
  // removing it follows no link the child could have put on the way.
  auto folder = openFolderThroughOwnedLinks(root_, trustedOwner_);
  if (!folder) {
    // A path that is missing or names no folder holds no pointer; a link of someone else's
    // on the way, or one that cannot be followed, is a failure.
    return folder.error() == std::errc::no_such_file_or_directory ||
           folder.error() == std::errc::not_a_directory;
  }
  struct stat info {};
  if (::fstatat(folder->get(), kPointerName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  FolderLock locked(std::move(*folder));
  if (!locked.held()) {
    return false;
  }
  return ::unlinkat(locked.fd(), kPointerName, 0) == 0 || errno == ENOENT;
}

void ModelReleaseStore::sweep() const {
  const std::optional<fs::path> root = trustedRoot();
  if (!root) {
    return;
  }
  FolderLock locked(*root);
  if (!locked.held()) {
    return;
  }
  const std::optional<std::string> keep = pointer(*root);
  // What a pointer write killed before its rename left (and the named temporary of earlier
  // builds), which removing the model would otherwise keep for good. Pointer writes happen
  // under the folder's lock, so none is at work now.
  const std::string pointerTemporary = std::string(kPointerName) + ".tmp";
  for (const std::string& name : namesIn(*root, [&](const std::string& name) {
         return name == pointerTemporary || name.starts_with("." + pointerTemporary);
       })) {
    removeQuietly(*root / name);
  }
  // Staging folders are filled without the folder's lock, each under its own.
  for (const std::string& name :
       namesIn(*root, [](const std::string& name) { return name.starts_with(kStagingPrefix); })) {
    removeIfUnlocked(*root, locked.fd(), name, EntryKind::folder);
  }
  const fs::path releases = *root / kReleasesName;
  for (const std::string& name :
       namesIn(releases, [&](const std::string& name) { return !keep || name != *keep; })) {
    removeQuietly(releases / name);
  }
}

}  // namespace brindlecove
