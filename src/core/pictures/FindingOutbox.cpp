#include "core/pictures/FindingOutbox.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

constexpr char kCouldNotRead[] = "the pending queue could not be read";
constexpr char kCorrupt[] = "the pending queue is corrupt";
constexpr char kUnreadableFinding[] = "the pending queue holds an unreadable finding";
constexpr std::size_t kHashCharacters = 64;

// The shortest decimal text that reads back as `value`, with a digit after the point.
std::string shortestDecimal(double value) {
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (std::isfinite(value) && text.find('.') == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string duplicateKey(const PendingFinding& finding) {
  return finding.enrollment + "|" + finding.contentHash + "|" + finding.batchKey();
}

std::string formatDate(system_clock::time_point when) {
  return date::format("%FT%TZ", date::floor<std::chrono::seconds>(when));
}

// Digits of `text` from `at`, `count` long, as a number; none when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Exactly "YYYY-MM-DDTHH:MM:SSZ" naming a real moment.
std::optional<system_clock::time_point> parseDate(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  const date::sys_seconds moment = date::sys_days(ymd) + std::chrono::hours(*hour) +
                                   std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262. A moment outside
  // would overflow on conversion, so it counts as no usable date.
  const auto earliest = date::ceil<std::chrono::seconds>(system_clock::time_point::min());
  const auto latest = date::floor<std::chrono::seconds>(system_clock::time_point::max());
  if (moment.time_since_epoch() < earliest.time_since_epoch() ||
      moment.time_since_epoch() > latest.time_since_epoch()) {
    return std::nullopt;
  }
  return system_clock::time_point(moment.time_since_epoch());
}

json toJson(const PendingFinding& finding) {
  return json{{"id", finding.id},
              {"enrollment", finding.enrollment},
              {"model_name", finding.modelName},
              {"model_version", finding.modelVersion},
              {"threshold", finding.threshold},
              {"content_hash", finding.contentHash},
              {"kind", finding.kind},
              {"confidence", finding.confidence},
              {"found_at", formatDate(finding.foundAt)},
              {"frames_sampled", finding.framesSampled},
              {"frames_flagged", finding.framesFlagged}};
}

std::optional<PendingFinding> fromJson(const json& object) {
  using json_read::member;
  const auto id = json_read::text(member(object, "id"));
  const auto contentHash = json_read::text(member(object, "content_hash"));
  const auto kind = json_read::text(member(object, "kind"));
  if (!id || id->empty() || !contentHash || text::characterCount(*contentHash) != kHashCharacters ||
      !kind || (*kind != "photo" && *kind != "video")) {
    return std::nullopt;
  }
  PendingFinding finding;
  finding.id = *id;
  finding.enrollment = json_read::text(member(object, "enrollment")).value_or("");
  finding.modelName = json_read::text(member(object, "model_name")).value_or("none");
  finding.modelVersion = json_read::text(member(object, "model_version")).value_or("none");
  finding.threshold = json_read::number(member(object, "threshold")).value_or(0);
  finding.contentHash = *contentHash;
  finding.kind = *kind;
  finding.confidence = json_read::number(member(object, "confidence")).value_or(0);
  const auto foundAt = json_read::text(member(object, "found_at"));
  finding.foundAt =
      (foundAt ? parseDate(*foundAt) : std::nullopt).value_or(system_clock::time_point{});
  finding.framesSampled = json_read::integer(member(object, "frames_sampled")).value_or(1);
  finding.framesFlagged = json_read::integer(member(object, "frames_flagged")).value_or(1);
  return finding;
}

std::vector<PendingFinding> ofEnrollment(const std::vector<PendingFinding>& findings,
                                         const std::string& enrollment) {
  std::vector<PendingFinding> kept;
  std::copy_if(findings.begin(), findings.end(), std::back_inserter(kept),
               [&](const PendingFinding& finding) { return finding.enrollment == enrollment; });
  return kept;
}

}  // namespace

std::string PendingFinding::batchKey() const {
  return enrollment + "|" + modelName + "|" + modelVersion + "|" + shortestDecimal(threshold);
}

FindingOutbox::FindingOutbox(std::filesystem::path path, int64_t capacity)
    : path_(std::move(path)), capacity_(capacity) {}

bool FindingOutbox::add(const std::vector<PendingFinding>& findings) {
  if (findings.empty()) {
    return true;
  }
  std::lock_guard hold(gate_);
  auto stored = read();
  if (!stored) {
    return false;
  }
  std::set<std::string> known;
  for (const PendingFinding& finding : *stored) {
    known.insert(duplicateKey(finding));
  }
  std::vector<PendingFinding> kept;
  for (const PendingFinding& finding : findings) {
    if (!known.contains(duplicateKey(finding))) {
      kept.push_back(finding);
    }
  }
  if (kept.empty()) {
    return true;
  }
  if (static_cast<int64_t>(stored->size() + kept.size()) > capacity_) {
    return false;
  }
  stored->insert(stored->end(), kept.begin(), kept.end());
  return write(*stored);
}

std::expected<std::vector<PendingFinding>, OutboxUnavailable> FindingOutbox::pending(
    const std::string& enrollment) {
  std::lock_guard hold(gate_);
  const auto all = read();
  if (!all) {
    return std::unexpected(all.error());
  }
  return ofEnrollment(*all, enrollment);
}

std::expected<int64_t, OutboxUnavailable> FindingOutbox::backlog(const std::string& enrollment) {
  const auto mine = pending(enrollment);
  if (!mine) {
    return std::unexpected(mine.error());
  }
  return static_cast<int64_t>(mine->size());
}

std::expected<std::optional<FindingBatch>, OutboxUnavailable> FindingOutbox::nextBatch(
    const std::string& enrollment) {
  std::lock_guard hold(gate_);
  const auto all = read();
  if (!all) {
    return std::unexpected(all.error());
  }
  const std::vector<PendingFinding> mine = ofEnrollment(*all, enrollment);
  if (mine.empty()) {
    return std::nullopt;
  }
  const PendingFinding& first = mine.front();
  FindingBatch batch{first.enrollment, first.modelName, first.modelVersion, first.threshold, {}};
  const std::string key = first.batchKey();
  for (const PendingFinding& finding : mine) {
    if (static_cast<int64_t>(batch.entries.size()) == perUpload) {
      break;
    }
    if (finding.batchKey() == key) {
      batch.entries.push_back(finding);
    }
  }
  return batch;
}

bool FindingOutbox::acknowledge(const std::string& enrollment,
                                const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return true;
  }
  std::lock_guard hold(gate_);
  auto stored = read();
  if (!stored) {
    return false;
  }
  const std::set<std::string> acknowledged(ids.begin(), ids.end());
  const auto removed = std::erase_if(*stored, [&](const PendingFinding& finding) {
    return finding.enrollment == enrollment && acknowledged.contains(finding.id);
  });
  return removed == 0 || write(*stored);
}

bool FindingOutbox::clear() {
  std::lock_guard hold(gate_);
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) {
    return true;
  }
  return write({});
}

std::expected<std::vector<PendingFinding>, OutboxUnavailable> FindingOutbox::read() const {
  const auto bytes = readWholeFile(path_);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::vector<PendingFinding>{};
    }
    return std::unexpected(OutboxUnavailable{kCouldNotRead});
  }
  const auto document = json_read::parse(*bytes);
  if (!document || !document->is_array() ||
      !std::all_of(document->begin(), document->end(),
                   [](const json& element) { return element.is_object(); })) {
    return std::unexpected(OutboxUnavailable{kCorrupt});
  }
  std::vector<PendingFinding> findings;
  findings.reserve(document->size());
  for (const json& element : *document) {
    auto finding = fromJson(element);
    if (!finding) {
      return std::unexpected(OutboxUnavailable{kUnreadableFinding});
    }
    findings.push_back(std::move(*finding));
  }
  return findings;
}

bool FindingOutbox::write(const std::vector<PendingFinding>& findings) const {
  std::string bytes;
  try {
    json array = json::array();
    for (const PendingFinding& finding : findings) {
      // A number JSON cannot hold would come back as another value.
      if (!std::isfinite(finding.threshold) || !std::isfinite(finding.confidence)) {
        return false;
      }
      array.push_back(toJson(finding));
    }
    bytes = array.dump();
  } catch (const json::exception&) {
    return false;  // text that is not UTF-8
  }
  createFolders(path_.parent_path());
  return writeFileAtomically(path_, bytes).has_value();
}

}  // namespace brindlecove
