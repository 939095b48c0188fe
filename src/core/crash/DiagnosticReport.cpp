/*
 * Turns crash reports and captured frames into a small report made of known names. Text from a
 * report goes through crashedThreadSymbols to symbol lines, then through frameFromLine to module
 * and function pairs. The `clean` step checks pairs against the fixed table from `allowed` and
 * replaces unknown names with "other". The envelope cleans its input again before hashing and
 * encoding it, so callers may pass frames from any source.
 */
#include "core/crash/DiagnosticReport.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/base/JsonRead.h"
#include "core/base/JsonRead.h"
#include "core/base/Sha256.h"

namespace brindlecove {
namespace {

using nlohmann::json;

constexpr std::string_view kOther = "other";
constexpr std::string_view kExceptionType = "NativeCrash";
constexpr std::size_t kFingerprintFrames = 3;

// The returned pointer leads into the static table, so it stays valid for the life of the program;
// null means the module is not listed.
const DiagnosticReport::AllowedModule* allowedModule(std::string_view module) {
  for (const auto& entry : DiagnosticReport::allowed()) {
    if (entry.module == module) {
      return &entry;
    }
  }
  return nullptr;
}

DiagnosticFrame frameFromLine(std::string_view line) {
  for (const auto& entry : DiagnosticReport::allowed()) {
    for (const std::string_view function : entry.functions) {
      // The opening parenthesis keeps one name from matching the start of another:
      // "AgentApi.sendRaw(" does not contain "AgentApi.send(". Table order, not position in the
      // line, decides when a line holds several known names.
      const std::string needle = std::string(entry.module) + "." + std::string(function) + "(";
      if (line.find(needle) != std::string_view::npos) {
        return {std::string(entry.module), std::string(function)};
      }
    }
  }
  return {std::string(kOther), std::string(kOther)};
}

bool isAgentProcess(const json& body) {
  const std::string name = json_read::text(json_read::member(body, "procName")).value_or("");
  return name == "brindlecove-agent" || name == "Brindlecove";
}

bool isArrayOfObjects(const json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const json& item) { return item.is_object(); });
}

// An index given as a whole number (3 or 3.0) below `count`.
std::optional<std::size_t> indexBelow(const json& value, std::size_t count) {
  // is_number_integer is true for unsigned values as well, so they are handled first, at their
  // full range.
  if (value.is_number_unsigned()) {
    const auto index = value.get<uint64_t>();
    return index < count ? std::optional<std::size_t>(index) : std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto index = value.get<int64_t>();
    return index >= 0 && static_cast<uint64_t>(index) < count
               ? std::optional<std::size_t>(static_cast<std::size_t>(index))
               : std::nullopt;
  }
  if (value.is_number_float()) {
    const double index = value.get<double>();
    // The range is checked before the cast, since converting a double that does not fit is
    // undefined. With a count of 5, 3.0 gives 3, while 3.5 and 5.0 give none.
    return index >= 0 && index < static_cast<double>(count) && std::trunc(index) == index
               ? std::optional<std::size_t>(static_cast<std::size_t>(index))
               : std::nullopt;
  }
  return std::nullopt;
}

// The symbol lines of the crashed thread, or none when the text is not a report of the agent.
std::optional<std::vector<std::string>> crashedThreadSymbols(std::string_view candidate) {
  const auto body = json_read::parse(candidate);
  if (!body || !body->is_object() || !isAgentProcess(*body)) {
    return std::nullopt;
  }
  const json& threads = json_read::member(*body, "threads");
  if (!isArrayOfObjects(threads)) {
    return std::nullopt;
  }
  // The index is checked against the number of threads, so threads[*faulting] below stays in
  // range; an empty thread list always ends here.
  const auto faulting = indexBelow(json_read::member(*body, "faultingThread"), threads.size());
  if (!faulting) {
    return std::nullopt;
  }
  const json& frames = json_read::member(threads[*faulting], "frames");
  if (!isArrayOfObjects(frames)) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < frames.size() && i < DiagnosticReport::kMaxFrames; ++i) {
    // A frame without a symbol adds an empty line, which later becomes "other", so the frames
    // after it keep their positions.
    lines.push_back(json_read::text(json_read::member(frames[i], "symbol")).value_or(""));
  }
  return lines;
}

}  // namespace

json DiagnosticFrame::encode() const {
  return json{{"module", module}, {"function", function}};
}

std::expected<DiagnosticFrame, std::string> DiagnosticFrame::decode(const json& value) {
  auto module = json_read::text(json_read::member(value, "module"));
  auto function = json_read::text(json_read::member(value, "function"));
  if (!module || !function) {
    return std::unexpected("a frame needs a module and a function");
  }
  return DiagnosticFrame{std::move(*module), std::move(*function)};
}

json encodeFrames(const std::vector<DiagnosticFrame>& frames) {
  json out = json::array();
  for (const DiagnosticFrame& frame : frames) {
    out.push_back(frame.encode());
  }
  return out;
}

std::optional<std::vector<DiagnosticFrame>> decodeFrames(const json& value) {
  // An empty array decodes to an empty list, which is different from none.
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<DiagnosticFrame> out;
  for (const json& item : value) {
    auto frame = DiagnosticFrame::decode(item);
    // One bad item rejects the whole list, so callers never get a partly decoded one.
    if (!frame) {
      return std::nullopt;
    }
    out.push_back(std::move(*frame));
  }
  return out;
}

const std::vector<DiagnosticReport::AllowedModule>& DiagnosticReport::allowed() {
  // These are the only names besides "other" that `clean` lets through. Adding or removing one
  // changes the summary and fingerprint of crashes that contain it.
  static const std::vector<AllowedModule> table = {
      {"AgentHost", {"sync", "apply", "syncScanSettings", "resume"}},
      {"AgentApi", {"send", "sendRaw", "reportDiagnostic"}},
      {"DiagnosticMarker", {"capture", "signalHandler"}},
  };
  return table;
}

std::vector<DiagnosticFrame> DiagnosticReport::clean(const std::vector<DiagnosticFrame>& frames) {
  std::vector<DiagnosticFrame> out;
  for (std::size_t i = 0; i < frames.size() && i < kMaxFrames; ++i) {
    // A function is looked up only within its own module. An unknown function in "AgentApi" gives
    // "AgentApi" and "other", while an unknown module makes both "other". Cleaning a cleaned list
    // changes nothing.
    const AllowedModule* entry = allowedModule(frames[i].module);
    const bool functionAllowed =
        entry && std::find(entry->functions.begin(), entry->functions.end(), frames[i].function) !=
                     entry->functions.end();
    out.push_back({entry ? frames[i].module : std::string(kOther),
                   functionAllowed ? frames[i].function : std::string(kOther)});
  }
  return out;
}

std::vector<DiagnosticFrame> DiagnosticReport::symbols(const std::vector<std::string>& lines) {
  std::vector<DiagnosticFrame> frames;
  for (std::size_t i = 0; i < lines.size() && i < kMaxFrames; ++i) {
    frames.push_back(frameFromLine(lines[i]));
  }
  return clean(frames);
}

std::vector<DiagnosticFrame> DiagnosticReport::ips(std::string_view data) {
  if (data.size() > kMaxReportBytes) {
    return {};
  }
  // A report is either one JSON object or a header line followed by the body.
  std::vector<std::string_view> candidates = {data};
  // With a header line, the text as a whole is not one JSON value and fails to parse, so the part
  // after the first newline is tried next.
  if (const std::size_t newline = data.find('\n'); newline != std::string_view::npos) {
    candidates.push_back(data.substr(newline + 1));
  }
  for (const std::string_view candidate : candidates) {
    // An empty list of lines still counts as found and ends the search with no frames; only none
    // moves on to the next candidate.
    if (const auto lines = crashedThreadSymbols(candidate)) {
      return symbols(*lines);
    }
  }
  return {};
}

json DiagnosticReport::envelope(const std::vector<DiagnosticFrame>& frames) {
  const std::vector<DiagnosticFrame> cleaned = clean(frames);
  std::string hashed(kExceptionType);
  std::string summary(kExceptionType);
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    const std::string name = cleaned[i].module + "." + cleaned[i].function;
    // Only the first three frames enter the fingerprint, so crashes that differ further down share
    // it, while the summary names each cleaned frame. A single AgentHost.sync frame hashes
    // "NativeCrash:AgentHost.sync" and is summarised as "NativeCrash: AgentHost.sync".
    if (i < kFingerprintFrames) {
      hashed += ":" + name;
    }
    summary += ": " + name;
  }
  // The payload carries the cleaned frames, not the ones passed in, so it agrees with the summary
  // and the fingerprint.
  return json{
      {"surface", "agent_macos"},
      {"os", "macos"},
      {"kind", "crash"},
      {"fingerprint", Sha256::hexOf(hashed)},
      {"summary", summary},
      {"payload",
       {{"exception_type", kExceptionType}, {"area", "sync"}, {"frames", encodeFrames(cleaned)}}},
  };
}

}  // namespace brindlecove
