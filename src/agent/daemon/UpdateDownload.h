#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "agent/daemon/UpdateError.h"
#include "core/server/HttpTransport.h"
#include "core/update/UpdateDecision.h"
#include "platform/ToolRunner.h"

namespace brindlecove {

// The package's size cap, the chunk it is hashed and written in, and the download's time limits.
struct UpdateDownloadLimits {
  std::uint64_t maxBytes = 524'288'000;
  std::size_t chunkBytes = 65'536;
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds totalTimeout{1'800'000};
};

// The redirect guard of a package download: a redirect is followed only to an address the
// download itself could have had.
struct HttpsOnly {
  std::set<std::string> hosts;
  bool operator()(const std::string& url) const {
    return UpdateDecision::allowedDownload(url, hosts);
  }
};

// The steps of an update attempt that touch the disk and the network: the root-only updates
// directory, the offered package streamed over https from the download host into it with a
// size cap and a SHA-256 check, and the package's verification with the system's tools.
class UpdateDownload {
 public:
  using Limits = UpdateDownloadLimits;

  static constexpr char kPackageId[] = "io.brindlecove.agent";
  static constexpr char kPkgutil[] = "/usr/sbin/pkgutil";
  static constexpr char kSpctl[] = "/usr/sbin/spctl";
  static constexpr char kXar[] = "/usr/bin/xar";

  UpdateDownload(std::filesystem::path directory,
                 HttpStreamer& http,
                 const ToolRunner& tools,
                 std::set<std::string> hosts = UpdateDecision::downloadHosts(),
                 Limits limits = {});

  // Creates the directory (root, 0700) and removes old packages from it.
  std::expected<void, UpdateError> prepareDirectory() const;

  // The package of `offer`, its checksum verified; a failed download leaves its partial
  // file for the next prepareDirectory to remove.
  std::expected<std::filesystem::path, UpdateError> download(const OfferedUpdate& offer) const;

  // Whether the package is signed for distribution by `team`, notarised, accepted for
  // installation, and declares `version`. Never throws.
  bool verify(const std::filesystem::path& package,
              const std::string& team,
              const std::string& version) const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  bool declaresVersion(const std::filesystem::path& package, const std::string& version) const;

  std::filesystem::path directory_;
  HttpStreamer& http_;
  const ToolRunner& tools_;
  std::set<std::string> hosts_;
  Limits limits_;
};

}  // namespace brindlecove
