// A downloaded package's own texts: the Distribution XML, whose declared version decides
// whether the package is the one offered, and the signature check's output, whose team
// decides whether it is ours. Whatever they hold, the answers keep their shape: the version
// is the one a plain walk of the document finds (an identifier that looks like XPath is a
// value, and the seeds hold one).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "FuzzCheck.h"
#include "core/update/UpdateDecision.h"

namespace {

bool hasAttribute(const pugi::xml_node& node, const char* name, const char* value) {
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    if (std::strcmp(attribute.name(), name) == 0 &&
        (value == nullptr || std::strcmp(attribute.value(), value) == 0)) {
      return true;
    }
  }
  return false;
}

// XML allows each attribute once per element; a document repeating one is not read.
bool repeatsAnAttribute(const pugi::xml_node& node) {
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    for (pugi::xml_attribute later = attribute.next_attribute(); later;
         later = later.next_attribute()) {
      if (std::strcmp(attribute.name(), later.name()) == 0) {
        return true;
      }
    }
  }
  for (const pugi::xml_node& child : node.children()) {
    if (repeatsAnAttribute(child)) {
      return true;
    }
  }
  return false;
}

// Exactly one root element and no text beside it. Parsed as a fragment, text beside the root
// is kept as a node; white space alone is not kept.
bool oneRootAlone(const pugi::xml_document& document) {
  std::size_t roots = 0;
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      return false;
    }
    roots += node.type() == pugi::node_element ? 1 : 0;
  }
  return roots == 1;
}

// The version of the first pkg-ref element, in document order, that carries the identifier
// and a version.
std::optional<std::string> walkedVersion(const pugi::xml_node& node, const std::string& id) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && std::strcmp(child.name(), "pkg-ref") == 0 &&
        hasAttribute(child, "id", id.c_str()) && hasAttribute(child, "version", nullptr)) {
      return std::string(child.attribute("version").value());
    }
    if (auto found = walkedVersion(child, id)) {
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlecove;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pugi::xml_document document;
  const bool wellFormed = document.load_buffer(bytes.data(), bytes.size(),
                                               pugi::parse_default | pugi::parse_fragment) &&
                          oneRootAlone(document) && !repeatsAnAttribute(document);
  for (const std::string id : {"com.brindlecove.agent", "x", "'] | //*[@id='"}) {
    const auto version = UpdateDecision::distributionVersion(bytes, id);
    FUZZ_CHECK(version == (wellFormed ? walkedVersion(document, id) : std::nullopt));
  }
  if (const auto team = UpdateDecision::installerTeam(bytes)) {
    FUZZ_CHECK(team->size() == 10);
    FUZZ_CHECK(std::all_of(team->begin(), team->end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }));
    FUZZ_CHECK(bytes.find("(" + *team + ")") != std::string_view::npos);
  }
  return 0;
}
