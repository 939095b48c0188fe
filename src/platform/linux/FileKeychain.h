#pragma once

#include <filesystem>

#include "platform/SystemKeychain.h"

namespace brindlecove {

// The System keychain's stand-in on Linux: one JSON file of items, readable by its owner
// only (mode 0600 from the moment it exists), replaced atomically on every change. Another
// user opens it but is refused every change with the write-permission status; a path that
// cannot hold a keychain file (under a file, a folder, a link) does not open at all.
class FileKeychain final : public SystemKeychain {
 public:
  static constexpr char kDefaultPath[] = "/Library/Keychains/System.keychain";
  // Status codes with the meanings the platform gives them.
  static constexpr int32_t kWritePermissionError = -61;
  static constexpr int32_t kIoError = -36;

  explicit FileKeychain(std::filesystem::path path = kDefaultPath) : path_(std::move(path)) {}

  bool opens() const override;
  std::expected<void, int32_t> store(std::string_view service,
                                     std::string_view account,
                                     std::string_view data) override;
  std::optional<std::string> find(std::string_view service,
                                  std::string_view account) const override;
  void remove(std::string_view service, std::string_view account) override;
  std::optional<std::string> message(int32_t status) const override;

 private:
  std::filesystem::path path_;
};

}  // namespace brindlecove
