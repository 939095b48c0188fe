/*
 * Keeps service and account items in one JSON document of the form {"items": [...]}, with each
 * secret held as base64 text. No items stay in memory between calls: every lookup or change reads
 * the whole file again. store() and remove() then filter the array in memory and write the full
 * document back, so unrelated entries survive only because they are copied across. Read failures
 * are sorted into a few outcomes, which each operation treats differently, and write failures
 * become platform status codes.
 */
#include "platform/linux/FileKeychain.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"

namespace brindlecove {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string base64(std::string_view bytes) {
  // Every 3 bytes, or part of 3, become 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out(3 * text.size() / 4, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as data; take it off again.
  std::size_t padding = 0;
  // For 5 stored bytes the text has 8 characters ending in one '=', the decoder reports 6, and 6 -
  // 1 gives back 5. Valid base64 ends in at most two '='.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

enum class Read { ok, absent, refused, unusable };

bool isPermissionError(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// The items of the keychain file: absent when there is no file yet, refused when the caller
// may not read it (the keychain is there, it just does not let this user in), unusable when
// the path holds something that is not a keychain (a link, a folder, a path under a file,
// malformed bytes).
Read readItems(const std::filesystem::path& path, json& items) {
  // Reset first, so that on every outcome but ok the caller holds an empty array, which store()
  // can append to when there is no file yet.
  items = json::array();
  const auto bytes = readRegularFile(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return Read::absent;
    }
    return isPermissionError(bytes.error()) ? Read::refused : Read::unusable;
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends as unusable below.
  const json document = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  const auto found = document.is_object() ? document.find("items") : document.end();
  if (!document.is_object() || found == document.end() || !found->is_array()) {
    return Read::unusable;
  }
  items = *found;
  return Read::ok;
}

// An item lacking either text never matches, not even an empty name, because an empty optional is
// unequal to any string.
bool matches(const json& item, std::string_view service, std::string_view account) {
  return json_read::text(json_read::member(item, "service")) == service &&
         json_read::text(json_read::member(item, "account")) == account;
}

// Drops every duplicate of the pair and keeps all other entries in order, even ones this code does
// not understand.
json withoutItem(const json& items, std::string_view service, std::string_view account) {
  json kept = json::array();
  for (const json& item : items) {
    if (!matches(item, service, account)) {
      kept.push_back(item);
    }
  }
  return kept;
}

int32_t statusOf(const std::error_code& error) {
  return isPermissionError(error) || error == std::errc::read_only_file_system
             ? FileKeychain::kWritePermissionError
             : FileKeychain::kIoError;
}

std::expected<void, int32_t> writeItems(const std::filesystem::path& path, const json& items) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(statusOf(error));
  }
  const json document = {{"items", items}};
  if (auto written = writeFileAtomically(path, document.dump(), {.mode = 0600}); !written) {
    return std::unexpected(statusOf(written.error()));
  }
  return {};
}

}  // namespace

bool FileKeychain::opens() const {
  json items;
  return readItems(path_, items) != Read::unusable;
}

std::expected<void, int32_t> FileKeychain::store(std::string_view service,
                                                 std::string_view account,
                                                 std::string_view data) {
  json items;
  switch (readItems(path_, items)) {
    case Read::unusable:
      return std::unexpected(kIoError);
    case Read::refused:
      // Only its owner may change the keychain: the platform's write-permission refusal.
      return std::unexpected(kWritePermissionError);
    case Read::ok:
    case Read::absent:
      break;
  }
  json kept = withoutItem(items, service, account);
  // The secret may be any bytes, but dump() throws on strings that are not UTF-8; base64 keeps it
  // plain ASCII. A replaced item moves to the end.
  kept.push_back({{"service", service}, {"account", account}, {"data", base64(data)}});
  return writeItems(path_, kept);
}

std::optional<std::string> FileKeychain::find(std::string_view service,
                                              std::string_view account) const {
  json items;
  if (readItems(path_, items) != Read::ok) {
    return std::nullopt;
  }
  for (const json& item : items) {
    const auto data = json_read::text(json_read::member(item, "data"));
    if (matches(item, service, account) && data) {
      // The first match with text data decides: if it does not decode, the result is none and no
      // later duplicate is tried.
      return unbase64(*data);
    }
  }
  return std::nullopt;
}

void FileKeychain::remove(std::string_view service, std::string_view account) {
  json items;
  if (readItems(path_, items) != Read::ok) {
    return;
  }
  const json kept = withoutItem(items, service, account);
  // Equal sizes mean nothing matched, so the file is left untouched.
  if (kept.size() != items.size()) {
    static_cast<void>(writeItems(path_, kept));
  }
}

std::optional<std::string> FileKeychain::message(int32_t status) const {
  switch (status) {
    case kWritePermissionError:
      return "Write permissions error.";
    case kIoError:
      return "I/O error.";
    default:
      return std::nullopt;
  }
}

}  // namespace brindlecove
