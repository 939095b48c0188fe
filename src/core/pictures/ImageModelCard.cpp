#include "core/pictures/ImageModelCard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/base/JsonRead.h"
#include "core/base/JsonRead.h"
#include "core/base/Sha256.h"
#include "core/base/Text.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using Refusal = ImageModelCard::Refusal;

constexpr std::size_t kHashChunk = 1'048'576;

const Refusal kNotJson{"the model card is not readable JSON"};
const Refusal kNoMeasured{
    "the model card has no `measured` block, so there is no evidence of what this model "
    "does. A model without one is not installed."};
const Refusal kNoThreshold{
    "the model card's `measured.threshold` is missing or not a probability. A measurement "
    "without the threshold it was taken at says nothing about how the model will behave."};
const Refusal kNoLimitations{
    "the model card lists no `limitations`. Every model has them, and a finding this product "
    "cannot explain is worse than no finding."};
const Refusal kLabels{"the model card's `labels` and `flag_label` do not agree"};
const Refusal kInputSize{"the model card's `input_size` is missing or implausible"};
const Refusal kMeanStd{"the model card's `mean` and `std` must be three usable numbers each"};

// Every element of a JSON array read with `element`; none when the value is no array or
// any element does not read.
template <typename T, typename Read>
std::optional<std::vector<T>> arrayOf(const json& value, Read element) {
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<T> out;
  out.reserve(value.size());
  for (const json& item : value) {
    std::optional<T> read = element(item);
    if (!read) {
      return std::nullopt;
    }
    out.push_back(std::move(*read));
  }
  return out;
}

std::optional<std::vector<std::string>> strings(const json& value) {
  return arrayOf<std::string>(value, json_read::text);
}

std::optional<std::array<double, 3>> threeNumbers(const json& value) {
  const auto numbers = arrayOf<double>(value, json_read::number);
  if (!numbers || numbers->size() != 3) {
    return std::nullopt;
  }
  return std::array<double, 3>{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

// A flag read leniently: a boolean, or a number that is true when it is not zero.
bool flag(const json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  const std::optional<double> number = json_read::number(value);
  return number && *number != 0;
}

struct TextFields {
  std::string name, version, licence, dataLicence, source, sha256;
};

std::expected<TextFields, Refusal> readTextFields(const json& card) {
  TextFields fields;
  const std::pair<const char*, std::string*> keys[] = {
      {"name", &fields.name},       {"version", &fields.version},
      {"licence", &fields.licence}, {"data_licence", &fields.dataLicence},
      {"source", &fields.source},   {"sha256", &fields.sha256},
  };
  for (const auto& [key, field] : keys) {
    std::optional<std::string> value = json_read::text(json_read::member(card, key));
    if (!value || value->empty()) {
      return std::unexpected(Refusal{std::string("the model card has no `") + key + "`"});
    }
    *field = std::move(*value);
  }
  fields.sha256 = text::lowercased(fields.sha256);
  return fields;
}

std::expected<ImageModelMeasurement, Refusal> readMeasurement(const json& card) {
  const json& block = json_read::member(card, "measured");
  if (!block.is_object()) {
    return std::unexpected(kNoMeasured);
  }
  const std::optional<double> threshold = json_read::number(json_read::member(block, "threshold"));
  if (!threshold || !(*threshold > 0 && *threshold < 1)) {
    return std::unexpected(kNoThreshold);
  }
  ImageModelMeasurement measured;
  measured.threshold = *threshold;
  measured.accuracy = json_read::number(json_read::member(block, "accuracy"));
  measured.precision = json_read::number(json_read::member(block, "precision"));
  measured.recall = json_read::number(json_read::member(block, "recall"));
  measured.auc = json_read::number(json_read::member(block, "auc"));
  measured.evaluatedOn =
      json_read::text(json_read::member(block, "evaluated_on")).value_or("not stated");
  return measured;
}

std::expected<std::vector<std::string>, Refusal> readLimitations(const json& card) {
  std::vector<std::string> limitations =
      strings(json_read::member(card, "limitations")).value_or(std::vector<std::string>{});
  std::erase_if(limitations, [](const std::string& item) { return item.empty(); });
  if (limitations.empty()) {
    return std::unexpected(kNoLimitations);
  }
  return limitations;
}

std::string percentWithOneDecimal(double fraction) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, fraction * 100, std::chars_format::fixed, 1);
  return error == std::errc() ? std::string(buffer, end) + "%" : "unpublished";
}

}  // namespace

std::expected<ImageModelCard, Refusal> ImageModelCard::read(std::string_view text) {
  const auto card = json_read::parse(text);
  if (!card || !card->is_object()) {
    return std::unexpected(kNotJson);
  }
  auto fields = readTextFields(*card);
  if (!fields) {
    return std::unexpected(fields.error());
  }
  auto measured = readMeasurement(*card);
  if (!measured) {
    return std::unexpected(measured.error());
  }
  auto limitations = readLimitations(*card);
  if (!limitations) {
    return std::unexpected(limitations.error());
  }
  std::vector<std::string> labels =
      strings(json_read::member(*card, "labels")).value_or(std::vector<std::string>{});
  const std::optional<std::string> flagLabel =
      json_read::text(json_read::member(*card, "flag_label"));
  if (labels.size() < 2 || !flagLabel ||
      std::find(labels.begin(), labels.end(), *flagLabel) == labels.end()) {
    return std::unexpected(kLabels);
  }
  const std::optional<int64_t> inputSize =
      json_read::integer(json_read::member(*card, "input_size"));
  if (!inputSize || *inputSize < 16 || *inputSize > 2048) {
    return std::unexpected(kInputSize);
  }
  const auto mean = threeNumbers(json_read::member(*card, "mean"));
  const auto deviation = threeNumbers(json_read::member(*card, "std"));
  if (!mean || !deviation ||
      std::find(deviation->begin(), deviation->end(), 0.0) != deviation->end()) {
    return std::unexpected(kMeanStd);
  }

  ImageModelCard out;
  out.name = std::move(fields->name);
  out.version = std::move(fields->version);
  out.licence = std::move(fields->licence);
  out.dataLicence = std::move(fields->dataLicence);
  out.source = std::move(fields->source);
  out.sha256 = std::move(fields->sha256);
  out.inputSize = static_cast<int>(*inputSize);
  out.mean = *mean;
  out.std = *deviation;
  out.labels = std::move(labels);
  out.flagLabel = *flagLabel;
  out.measured = std::move(*measured);
  out.limitations = std::move(*limitations);
  out.measuredByThisProject = flag(json_read::member(*card, "measured_by_this_project"));
  return out;
}

bool ImageModelCard::matches(const std::string& path) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  Sha256 digest;
  std::string chunk(kHashChunk, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;  // the end, or a failed read: what was read so far is compared
    }
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return digest.hexDigest() == sha256;
}

std::string ImageModelCard::provenance() const {
  const std::string accuracy =
      measured.accuracy ? percentWithOneDecimal(*measured.accuracy) : "unpublished";
  return "Checked on this computer by " + name + " " + version + " (" + licence +
         "), which was measured at " + accuracy + " accuracy on " + measured.evaluatedOn +
         ". It can be wrong.";
}

}  // namespace brindlecove
