// A downloaded package's own texts: the Distribution XML, whose declared version decides
// whether the package is the one offered, and the signature check's output, whose team
// decides whether it is ours. Whatever they hold, the answers keep their shape. A version is
// given only for a document that a second parser, pugixml, also reads as one root, and it is
// the one a plain walk of pugixml's tree finds, wherever the two readers see the same text:
// UTF-8 without NUL and without a DTD. pugixml also takes much that is not well-formed, so it
// never says that a version should have been given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "FuzzCheck.h"
#include "core/base/Text.h"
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
  const bool comparable = text::isValidUtf8(bytes) && bytes.find('\0') == std::string_view::npos &&
                          bytes.find("<!DOCTYPE") == std::string_view::npos;
  pugi::xml_document document;
  const bool oneRoot = comparable &&
                       document.load_buffer(bytes.data(), bytes.size(),
                                            pugi::parse_default | pugi::parse_fragment) &&
                       oneRootAlone(document);
  for (const std::string id : {"com.brindlecove.agent", "x", "'] | //*[@id='"}) {
    const auto version = UpdateDecision::distributionVersion(bytes, id);
    if (!version) {
      continue;
    }
    // XML text never holds NUL, and the parser hands it out as UTF-8 whatever the encoding.
    FUZZ_CHECK(version->find('\0') == std::string::npos);
    FUZZ_CHECK(text::isValidUtf8(*version));
    if (comparable) {
      FUZZ_CHECK(oneRoot);
      FUZZ_CHECK(version == walkedVersion(document, id));
    }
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
