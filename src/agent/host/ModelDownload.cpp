#include "agent/host/ModelDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/base/Sha256.h"
#include "core/base/Text.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

// Writes a 200 answer into an open file and hashes it on the way; anything else, or more
// than the cap (announced or delivered), stops the transfer.
class FileReceiver final : public HttpStreamReceiver {
 public:
  FileReceiver(int fd, std::uint64_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {}

  bool head(const HttpStreamHead& head) override {
    if (head.status != 200) {
      return false;
    }
    if (head.announcedLength && *head.announcedLength > maxBytes_) {
      return false;
    }
    headOk_ = true;
    return true;
  }

  bool body(std::string_view bytes) override {
    received_ += bytes.size();
    // Stopped as soon as the cap is passed, so an endless answer cannot fill the disk.
    if (received_ > maxBytes_) {
      tooLarge_ = true;
      return false;
    }
    if (!writeAll(fd_, bytes)) {
      writeFailed_ = true;
      return false;
    }
    hash_.update(bytes);
    return true;
  }

  // The digest of a complete, accepted answer.
  std::optional<std::string> digest() {
    if (!headOk_ || tooLarge_ || writeFailed_) {
      return std::nullopt;
    }
    return hash_.hexDigest();
  }

 private:
  int fd_;
  std::uint64_t maxBytes_;
  std::uint64_t received_ = 0;
  bool headOk_ = false;
  bool tooLarge_ = false;
  bool writeFailed_ = false;
  Sha256 hash_;
};

std::string schemeOf(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) {
    return {};
  }
  const std::string scheme = text::lowercased(url.substr(0, colon));
  for (const char c : scheme) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) {
      return {};
    }
  }
  return scheme;
}

}  // namespace

bool ModelDownload::isHttps(const std::string& url) {
  return schemeOf(url) == "https" && url.size() > 8 && url.compare(6, 2, "//") == 0;
}

ModelDownload::Attempt ModelDownload::attempt(const std::string& url,
                                              const std::filesystem::path& destination,
                                              const Approve& approve) const {
  // The answer goes to a sibling first, so the destination only ever holds a whole file.
  const std::filesystem::path partial = destination.string() + ".partial";
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    return std::nullopt;
  }
  HttpStreamRequest request;
  request.url = url;
  request.idleTimeout = idleTimeout;
  request.httpsOnly = true;
  request.followRedirect = approve;
  FileReceiver receiver(fd.get(), maxBytes_);
  const auto streamed = streamer_->stream(request, receiver);
  std::optional<std::string> digest = streamed ? receiver.digest() : std::nullopt;
  if (digest && ::fsync(fd.get()) != 0) {
    digest.reset();
  }
  fd.reset();
  if (digest) {
    std::filesystem::remove(destination, ignored);
    std::error_code moved;
    std::filesystem::rename(partial, destination, moved);
    if (!moved) {
      return digest;
    }
  }
  std::filesystem::remove(partial, ignored);
  return std::nullopt;
}

std::optional<std::string> ModelDownload::fetch(const std::string& url,
                                                const std::filesystem::path& destination,
                                                const std::function<bool()>& cancelled) const {
  if (!isHttps(url) || (cancelled && cancelled())) {
    return std::nullopt;
  }
  int redirects = 0;
  const Approve approve = [&](const std::string& next) {
    ++redirects;
    return redirects <= mostRedirects && isHttps(next) && !(cancelled && cancelled());
  };
  return attempt(url, destination, approve);
}

}  // namespace brindlecove
