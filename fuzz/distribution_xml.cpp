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
#include <unordered_set>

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

// The node after `node` in document order, or an empty node after the last one. The walks go
// from node to node this way, without recursion: a deeply nested document is within the
// input size and must not exhaust the stack.
pugi::xml_node following(pugi::xml_node node) {
  if (const pugi::xml_node child = node.first_child()) {
    return child;
  }
  while (node && !node.next_sibling()) {
    node = node.parent();
  }
  return node ? node.next_sibling() : pugi::xml_node();
}

// XML allows each attribute once per element; a document repeating one is not read. One hash
// set per element keeps an element with very many attributes linear.
bool repeatsAnAttribute(const pugi::xml_document& document) {
  for (pugi::xml_node node = document.first_child(); node; node = following(node)) {
    std::unordered_set<std::string_view> names;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
      if (!names.insert(attribute.name()).second) {
        return true;
      }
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
std::optional<std::string> walkedVersion(const pugi::xml_document& document,
                                         const std::string& id) {
  for (pugi::xml_node node = document.first_child(); node; node = following(node)) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), "pkg-ref") == 0 &&
        hasAttribute(node, "id", id.c_str()) && hasAttribute(node, "version", nullptr)) {
      return std::string(node.attribute("version").value());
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
