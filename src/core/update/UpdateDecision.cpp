#include "core/update/UpdateDecision.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <unordered_set>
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

// XML allows each attribute once per element. pugixml keeps a repeat and its queries see only
// the first, where another reader may take the last: such a document is not read at all.
// pugixml's traversal loops rather than recurses, and a hash set keeps an element with very
// many attributes linear.
class RepeatedAttributeFinder final : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    std::unordered_set<std::string_view> names;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
      if (!names.insert(attribute.name()).second) {
        found_ = true;
        return false;
      }
    }
    return true;
  }
  bool found() const { return found_; }

 private:
  bool found_ = false;
};

bool repeatsAnAttribute(pugi::xml_document& document) {
  RepeatedAttributeFinder finder;
  document.traverse(finder);
  return finder.found();
}

// XML has exactly one root element and nothing but white space beside it, where pugixml
// also takes fragments. Parsed as a fragment, text beside the root is kept as a node (white
// space alone is dropped), so the top level shows what a fragment adds.
bool hasOneRootAndNoTextBesideIt(const pugi::xml_document& document) {
  int roots = 0;
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      return false;
    }
    if (node.type() == pugi::node_element) {
      ++roots;
    }
  }
  return roots == 1;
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
  // pugixml never reads a DTD or expands entities of one, and the identifier goes in as an
  // XPath variable, so no text of the package can change the query.
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment) ||
      !hasOneRootAndNoTextBesideIt(document) || repeatsAnAttribute(document)) {
    return std::nullopt;
  }
  try {
    pugi::xpath_variable_set variables;
    variables.set("id", packageId.c_str());
    const pugi::xpath_query query("//pkg-ref[@id=$id][@version]", &variables);
    const pugi::xpath_node_set nodes = query.evaluate_node_set(document);
    if (nodes.empty()) {
      return std::nullopt;
    }
    const pugi::xml_node node = nodes.first().node();
    const pugi::xml_attribute version = node.attribute("version");
    if (node.type() != pugi::node_element || !version) {
      return std::nullopt;
    }
    return std::string(version.value());
  } catch (const pugi::xpath_exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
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
