#include "core/update/UpdateDecision.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "core/base/JsonRead.h"
#include "core/base/Text.h"
#include "core/base/Url.h"

namespace brindlecove {
namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// ASCII hexadecimal digits only: the checksum is later compared with a digest byte for byte.
bool isChecksum(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One Distribution document as the parser's events show it: the version of the first pkg-ref
// element, in document order, that carries the identifier and a version.
struct DistributionReading {
  XML_Parser parser = nullptr;
  const std::string& packageId;
  std::optional<std::string> version;
};

void XMLCALL readPackageReference(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& reading = *static_cast<DistributionReading*>(data);
  if (reading.version || std::strcmp(name, "pkg-ref") != 0) {
    return;
  }
  // Only what the element itself says: a default from the DTD is not the package's word.
  const int specified = XML_GetSpecifiedAttributeCount(reading.parser);
  const XML_Char* id = nullptr;
  const XML_Char* version = nullptr;
  for (int i = 0; i + 1 < specified; i += 2) {
    if (std::strcmp(attributes[i], "id") == 0) {
      id = attributes[i + 1];
    } else if (std::strcmp(attributes[i], "version") == 0) {
      version = attributes[i + 1];
    }
  }
  if (id == nullptr || version == nullptr || reading.packageId != id) {
    return;
  }
  try {
    reading.version = version;
  } catch (const std::bad_alloc&) {
    XML_StopParser(reading.parser, XML_FALSE);  // no exception may cross the parser
  }
}

// No Distribution needs entities of its own; refusing their declarations leaves nothing to
// expand, however many times one would refer to another.
void XMLCALL refuseEntityDeclaration(void* data,
                                     const XML_Char*,
                                     int,
                                     const XML_Char*,
                                     int,
                                     const XML_Char*,
                                     const XML_Char*,
                                     const XML_Char*,
                                     const XML_Char*) {
  XML_StopParser(static_cast<DistributionReading*>(data)->parser, XML_FALSE);
}

void XMLCALL refuseSkippedEntity(void* data, const XML_Char*, int) {
  XML_StopParser(static_cast<DistributionReading*>(data)->parser, XML_FALSE);
}

// An external DTD subset or a parameter entity could declare entities that are never read;
// references to them would be skipped, silently so in attribute values, and the version read
// would not be the document's.
int XMLCALL refuseNotStandalone(void*) {
  return XML_STATUS_ERROR;
}

std::optional<std::vector<int64_t>> versionNumbers(std::string_view text) {
  text = trimSpacesAndTabs(text);
  std::vector<int64_t> numbers;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (piece.empty() || numbers.size() == 4 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) {
      return std::nullopt;  // beyond the 64-bit range
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) {
      return numbers;
    }
    text.remove_prefix(dot + 1);
  }
}

constexpr std::string_view kDistributionStatus =
    "Status: signed by a developer certificate issued by Apple for distribution";
constexpr std::string_view kNotarized = "Notarization: trusted by the Apple notary service";
constexpr std::string_view kInstallerCertificate = "1. Developer ID Installer: ";

std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    lines.push_back(trimSpacesAndTabs(text.substr(0, end)));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::string> UpdatePlan::stayReason() const {
  if (const auto* stay = std::get_if<Stay>(&choice)) {
    return stay->reason;
  }
  return std::nullopt;
}

namespace UpdateDecision {

const std::set<std::string>& downloadHosts() {
  static const std::set<std::string> hosts = {text::lowercased(BRINDLECOVE_UPDATE_DOWNLOAD_HOST)};
  return hosts;
}

UpdatePlan plan(const std::optional<std::string>& running,
                std::string_view answer,
                const std::set<std::string>& hosts) {
  const auto document = json_read::parse(answer);
  if (!document || !document->is_object()) {
    return UpdatePlan::stay("the answer was not an object");
  }
  const auto statusValue = document->find("status");
  const std::string status = statusValue != document->end() && statusValue->is_string()
                                 ? statusValue->get<std::string>()
                                 : "unknown";
  if (status != "update_available" && status != "unsupported") {
    return UpdatePlan::stay("status " + status);
  }
  std::array<std::string, 3> offered;
  const std::array<const char*, 3> keys = {"latest_version", "download_url", "download_sha256"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto value = document->find(keys[i]);
    if (value == document->end() || !value->is_string()) {
      return UpdatePlan::stay("no download offered");
    }
    offered[i] = value->get<std::string>();
  }
  const auto& [latest, address, checksumText] = offered;
  const UrlHandle url = parseUrl(address);
  const auto parsed = url ? urlPart(url.get(), CURLUPART_URL) : std::nullopt;
  if (!parsed || !allowedDownload(address, hosts)) {
    return UpdatePlan::stay("the download address is not the https download host");
  }
  const std::string checksum = text::lowercased(checksumText);
  if (!isChecksum(checksum)) {
    return UpdatePlan::stay("no usable checksum");
  }
  const auto order = running ? compare(latest, *running) : std::nullopt;
  if (!order) {
    return UpdatePlan::stay("a version could not be read");
  }
  if (*order <= 0) {
    return UpdatePlan::stay(latest + " is not newer than " + *running);
  }
  return UpdatePlan::install({latest, *parsed, checksum});
}

bool allowedDownload(std::string_view url, const std::set<std::string>& hosts) {
  // The scheme and the user information are judged as written, before any normalising.
  if (!url.starts_with("https://") || authorityOf(url).find('@') != std::string_view::npos) {
    return false;
  }
  const UrlHandle parsed = parseUrl(url);
  if (!parsed) {
    return false;
  }
  const auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  const auto host = urlPart(parsed.get(), CURLUPART_HOST);
  if (scheme != "https" || urlPart(parsed.get(), CURLUPART_USER) ||
      urlPart(parsed.get(), CURLUPART_PASSWORD) || !host || host->empty()) {
    return false;
  }
  return hosts.contains(text::lowercased(*host));
}

std::optional<int> compare(std::string_view a, std::string_view b) {
  const auto left = versionNumbers(a);
  const auto right = versionNumbers(b);
  if (!left || !right) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const int64_t x = i < left->size() ? (*left)[i] : 0;
    const int64_t y = i < right->size() ? (*right)[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

std::optional<std::string> installerTeam(std::string_view pkgutilOutput) {
  const auto lines = trimmedLines(pkgutilOutput);
  const auto has = [&lines](std::string_view wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  };
  if (!has(kDistributionStatus) || !has(kNotarized)) {
    return std::nullopt;
  }
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [](std::string_view line) { return line.starts_with("1. "); });
  if (first == lines.end()) {
    return std::nullopt;
  }
  const std::string_view line = *first;
  if (!line.starts_with(kInstallerCertificate) || !line.ends_with(')')) {
    return std::nullopt;
  }
  const std::size_t open = line.rfind('(');
  if (open == std::string_view::npos || open < kInstallerCertificate.size()) {
    return std::nullopt;
  }
  const std::string_view team = line.substr(open + 1, line.size() - open - 2);
  const bool wellFormed = team.size() == 10 && std::all_of(team.begin(), team.end(), [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                          });
  return wellFormed ? std::optional<std::string>(team) : std::nullopt;
}

std::optional<std::string> distributionVersion(std::string_view xml, const std::string& packageId) {
  // expat decides well-formedness. It loads no external entity without a handler for them,
  // and none is set.
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) {
    return std::nullopt;
  }
  DistributionReading reading{parser.get(), packageId, std::nullopt};
  XML_SetUserData(parser.get(), &reading);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartElementHandler(parser.get(), readPackageReference);
  XML_SetEntityDeclHandler(parser.get(), refuseEntityDeclaration);
  XML_SetSkippedEntityHandler(parser.get(), refuseSkippedEntity);
  XML_SetNotStandaloneHandler(parser.get(), refuseNotStandalone);
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) !=
      XML_STATUS_OK) {
    return std::nullopt;
  }
  return std::move(reading.version);
}

bool backingOff(const std::string& version,
                const std::optional<UpdateAttempt>& last,
                std::chrono::system_clock::time_point now,
                std::chrono::seconds retryAfter) {
  if (!last || last->first != version) {
    return false;
  }
  return now - last->second < retryAfter;
}

}  // namespace UpdateDecision
}  // namespace brindlecove
