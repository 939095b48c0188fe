#include "core/pictures/ServedRelease.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

// The file holds one digest; anything much larger is not ours.
constexpr std::size_t kMaxBytes = 65'536;

}  // namespace

std::optional<std::string> ServedRelease::read(const std::filesystem::path& directory) {
  const auto bytes = readRegularFile(directory / kFileName, kMaxBytes);
  if (!bytes) {
    return std::nullopt;
  }
  const auto document = json_read::parse(*bytes);
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  for (const auto& [key, value] : document->items()) {
    if (!value.is_string()) {
      return std::nullopt;
    }
  }
  const auto digest = json_read::text(json_read::member(*document, "sha256"));
  if (!digest) {
    return std::nullopt;
  }
  return text::lowercased(*digest);
}

void ServedRelease::record(const std::optional<std::string>& digest,
                           const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kFileName;
  if (!digest || digest->empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  const std::string lowered = text::lowercased(*digest);
  if (read(directory) == lowered) {
    return;
  }
  const nlohmann::json record = {{"sha256", lowered}};
  // A failed write leaves the previous record, which the browser host then follows.
  (void)writeFileAtomically(path,
                            record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace brindlecove
