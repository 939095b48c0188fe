#include "core/pictures/ScanInstruction.h"

#include <cmath>

#include "core/base/JsonRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

using json_read::member;
using nlohmann::json;

std::optional<bool> boolean(const json& value) {
  return value.is_boolean() ? std::optional(value.get<bool>()) : std::nullopt;
}

// A JSON integer, saturated to 64 bits like every number from outside. An integer too
// large for the JSON reader arrives as a floating-point number past the limits; one inside
// them is a fraction such as 3.5, which is no integer.
std::optional<int64_t> wholeNumber(const json& value) {
  if (value.is_number_integer()) {
    return json_read::integer(value);
  }
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value.is_number_float() && std::fabs(value.get<double>()) >= kLimit) {
    return json_read::integer(value);
  }
  return std::nullopt;
}

// An array of strings as a whole; one element of another type spoils it.
std::optional<std::vector<std::string>> strings(const json& value) {
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) {
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

bool ScanInstruction::modelAccepted() const {
  return modelState == "accepted" && modelSha256 && !modelSha256->empty();
}

bool ScanInstruction::asksForAScan() const {
  return scanEnabled && (checkPhotos || checkVideos) && scanFolder && !scanFolder->empty();
}

std::expected<ScanInstruction, std::string> ScanInstruction::decode(const json& answer) {
  if (!answer.is_object()) {
    return std::unexpected("the scan settings are not a JSON object");
  }
  ScanInstruction out;
  out.scanEnabled = boolean(member(answer, "scan_enabled")).value_or(false);
  out.checkPhotos = boolean(member(answer, "check_photos")).value_or(false);
  out.checkVideos = boolean(member(answer, "check_videos")).value_or(false);
  out.scanFolder = json_read::text(member(answer, "scan_folder"));
  out.listenTo = strings(member(answer, "listen_to")).value_or(std::vector<std::string>{});
  out.listenLanguage = json_read::text(member(answer, "listen_language"));
  out.version = wholeNumber(member(answer, "version")).value_or(0);
  out.modelState = json_read::text(member(answer, "model_state")).value_or("model_not_ready");
  if (const auto sha = json_read::text(member(member(answer, "model_release"), "sha256"))) {
    out.modelSha256 = text::lowercased(*sha);
  }
  return out;
}

}  // namespace brindlecove
