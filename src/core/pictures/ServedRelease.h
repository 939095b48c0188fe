#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brindlecove {

// served-release.json in the model folder: the digest of the release the family's server
// accepts. The scan host records it after each instruction; the browser host serves a model
// only when its file has that digest.
class ServedRelease {
 public:
  static constexpr char kFileName[] = "served-release.json";

  // The digest recorded in `directory`, lower case; none without one.
  static std::optional<std::string> read(const std::filesystem::path& directory);
  // Records the digest the server accepts, or forgets it when none; never fails.
  static void record(const std::optional<std::string>& digest,
                     const std::filesystem::path& directory);
};

}  // namespace brindlecove
