/*
 * Fetches an offered package into a root-only directory and judges whether it may be installed. A
 * download first clears that directory, then streams the answer through a writer that hashes the
 * same chunks it stores, and returns the path only if the digest matches the offer. Verification
 * is a separate call on a package path: system tools check signer and installability, then the
 * version is read from a file extracted into a scratch folder. Expected failures come back as an
 * error value or as false.
 */
#include "agent/daemon/UpdateDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/Sha256.h"
#include "core/base/UniqueFd.h"
#include "core/base/Uuid.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDistributionBytes = 4 * 1024 * 1024;

UpdateError platformError(const std::string& what, const std::error_code& error) {
  return {what + ": " + error.message()};
}

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Writes the answer through the digest into the package file, one full chunk at a time.
class PackageWriter final : public HttpStreamReceiver {
 public:
  PackageWriter(int fd,
                const fs::path& path,
                const std::set<std::string>& hosts,
                const UpdateDownload::Limits& limits)
      : fd_(fd), path_(path), hosts_(hosts), limits_(limits) {}

  bool head(const HttpStreamHead& head) override {
    // A redirect or partial-content status is refused like any other non-200 one, and the address
    // reported with the answer is held to the same host rule as redirects.
    if (head.status != 200 || !UpdateDecision::allowedDownload(head.url, hosts_)) {
      return fail("the download did not come from the download host");
    }
    // Refuses early when the length is known; an answer without an announced length passes here
    // and is held to the cap by the counting in body and finish.
    if (head.announcedLength && *head.announcedLength > limits_.maxBytes) {
      return fail("too large");
    }
    return true;
  }

  bool body(std::string_view bytes) override {
    while (!bytes.empty()) {
      // The buffer is always shorter than a chunk here, so each pass takes at least one byte; that
      // needs chunkBytes above zero. With chunks of 65,536, 60,000 bytes buffered and 10,000
      // arriving, 5,536 complete the chunk and are flushed, and the remaining 4,464 wait in the
      // buffer.
      const std::size_t take = std::min(bytes.size(), limits_.chunkBytes - buffer_.size());
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == limits_.chunkBytes) {
        // Checked before the write, so the file never grows past the cap. The default cap is
        // exactly 8,000 default chunks: the 8,000th is written, the 8,001st refused.
        if (written_ + buffer_.size() > limits_.maxBytes) {
          return fail("too large");
        }
        if (!flush()) {
          return false;
        }
      }
    }
    return true;
  }

  // The digest of everything once the answer has ended.
  std::expected<std::string, UpdateError> finish() {
    if (error_) {
      return std::unexpected(*error_);
    }
    // Less than one chunk may still be buffered, so it is counted before it is written. An empty
    // answer is refused, and so is one whose last partial chunk crosses the cap.
    const std::uint64_t total = written_ + buffer_.size();
    if (total == 0 || total > limits_.maxBytes) {
      return std::unexpected(UpdateError{"unexpected size " + std::to_string(total)});
    }
    if (!flush()) {
      // A failed flush has set error_, so the dereference is valid.
      return std::unexpected(*error_);
    }
    return digest_.hexDigest();
  }

  const std::optional<UpdateError>& error() const { return error_; }

 private:
  bool flush() {
    digest_.update(buffer_);
    if (auto done = writeAll(fd_, buffer_); !done) {
      error_ = platformError("could not write " + path_.string(), done.error());
      return false;
    }
    // Counts only bytes that reached the file; together with the buffer's size this gives
    // everything received so far.
    written_ += buffer_.size();
    buffer_.clear();
    return true;
  }

  bool fail(std::string message) {
    error_ = UpdateError{std::move(message)};
    return false;
  }

  // The descriptor is borrowed and the path, hosts and limits are references, so the caller must
  // keep all four alive for as long as the writer is used.
  const int fd_;
  const fs::path& path_;
  const std::set<std::string>& hosts_;
  const UpdateDownload::Limits& limits_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  Sha256 digest_;
  std::optional<UpdateError> error_;
};

// Removes the extraction folder however verification ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  ~ScratchFolder() {
    std::error_code ignored;
    // The overload with an error code reports file system failures there instead of throwing out
    // of the destructor.
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the same folder a second time, possibly while the other is still using it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

UpdateDownload::UpdateDownload(fs::path directory,
                               HttpStreamer& http,
                               const ToolRunner& tools,
                               std::set<std::string> hosts,
                               Limits limits)
    : directory_(std::move(directory)),
      http_(http),
      tools_(tools),
      hosts_(std::move(hosts)),
      limits_(limits) {}

std::expected<void, UpdateError> UpdateDownload::prepareDirectory() const {
  if (const std::error_code error = createFolders(directory_, 0700)) {
    return std::unexpected(platformError("could not create " + directory_.string(), error));
  }
  // Through a descriptor of the folder itself, so a link put in its place is not followed.
  const UniqueFd folder(
      ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Applied to a directory that already existed as well, so an earlier owner or looser mode does
  // not survive.
  if (!folder || ::fchown(folder.get(), 0, 0) != 0 || ::fchmod(folder.get(), 0700) != 0) {
    return std::unexpected(platformError("could not secure " + directory_.string(), lastError()));
  }
  std::error_code listing;
  // A listing error ends the cleanup without failing the preparation, and a package that cannot be
  // removed is passed over.
  for (fs::directory_iterator it(directory_, listing), end; !listing && it != end;
       it.increment(listing)) {
    if (it->path().extension() == ".pkg") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return {};
}

std::expected<fs::path, UpdateError> UpdateDownload::download(const OfferedUpdate& offer) const {
  if (auto prepared = prepareDirectory(); !prepared) {
    return std::unexpected(prepared.error());
  }
  const fs::path destination = directory_ / ("Brindlecove-" + offer.version + ".pkg");
  std::error_code ignored;
  fs::remove(destination, ignored);
  // O_EXCL fails if anything still has this name, which is why the removal comes first: the bytes
  // go only into a file created here.
  const UniqueFd file(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || ::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0600) != 0) {
    return std::unexpected(UpdateError{"could not create the download file"});
  }

  PackageWriter writer(file.get(), destination, hosts_, limits_);
  HttpStreamRequest request{
      .url = offer.url,
      .idleTimeout = limits_.idleTimeout,
      .totalTimeout = limits_.totalTimeout,
      .httpsOnly = true,
      .followRedirect = HttpsOnly{hosts_},
  };
  const auto streamed = http_.stream(request, writer);
  // Asked before the stream's own result, because when the writer refused the answer it holds the
  // specific reason.
  if (writer.error()) {
    return std::unexpected(*writer.error());
  }
  if (!streamed) {
    return std::unexpected(UpdateError{streamed.error()});
  }
  const auto digest = writer.finish();
  if (!digest) {
    return std::unexpected(digest.error());
  }
  // A plain string comparison, so the offer's digest must use the same hexadecimal letter case as
  // hexDigest.
  if (*digest != offer.sha256) {
    return std::unexpected(UpdateError{"checksum mismatch"});
  }
  return destination;
}

bool UpdateDownload::verify(const fs::path& package,
                            const std::string& team,
                            const std::string& version) const {
  // The checks run in this order and the first that does not pass ends the verification; a tool
  // that could not be run counts as a refusal.
  const auto signature = tools_.run(kPkgutil, {"--check-signature", package.string()});
  if (!signature || UpdateDecision::installerTeam(signature->output) != team) {
    return false;
  }
  const auto assessment = tools_.run(kSpctl, {"--assess", "--type", "install", package.string()});
  if (!assessment || assessment->status != 0) {
    return false;
  }
  return declaresVersion(package, version);
}

bool UpdateDownload::declaresVersion(const fs::path& package, const std::string& version) const {
  const fs::path folder = package.parent_path() / ("distribution-" + makeUpperCaseUuid());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return false;
  }
  // Takes charge only after mkdir succeeded, so a folder that already existed under this name is
  // never deleted.
  const ScratchFolder scratch(folder);
  const auto extracted =
      tools_.run(kXar, {"-xf", package.string(), "-C", folder.string(), "Distribution"});
  if (!extracted || extracted->status != 0) {
    return false;
  }
  // Never through a link the package could have planted.
  const auto distribution = readRegularFile(folder / "Distribution", kMaxDistributionBytes);
  if (!distribution) {
    return false;
  }
  const auto declared = UpdateDecision::distributionVersion(*distribution, kPackageId);
  // A missing declaration is a refusal. Versions are matched by compare, not as raw strings.
  return declared && UpdateDecision::compare(*declared, version) == 0;
}

}  // namespace brindlecove
