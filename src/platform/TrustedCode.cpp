/*
 * Resolves a code file to its real path, then checks the file before its folders, refusing with a
 * sentence at the first test that fails.
 */
#include "platform/TrustedCode.h"

#include <sys/stat.h>

#include <system_error>

#include "core/base/FolderChain.h"

namespace brindlecove {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> rootOnlyCode(const fs::path& file, std::string_view what) {
  const std::string named = std::string(what) + " " + file.string();
  std::error_code error;
  const fs::path real = fs::canonical(file, error);
  // Whatever stops the path from resolving, a loop of links included, is reported as missing.
  if (error) {
    return std::unexpected(named + " is missing");
  }
  struct stat info {};
  // Mode 0755 passes; 0775 is refused for its group write bit.
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(named + " is not a file that only root can change");
  }
  if (const auto folder = firstFolderOthersCanChange(real.parent_path())) {
    return std::unexpected(std::string(what) + "'s folder " + folder->string() +
                           " can be changed by someone other than root");
  }
  return real;
}

}  // namespace brindlecove
