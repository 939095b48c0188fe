#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ScriptedToolRunner.h"

namespace brindlecove::testing {

inline constexpr char kTeam[] = "AB12CD34EF";

// The bytes the package server sends for a package of `size` bytes: i % 251.
inline std::string packageBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

// What pkgutil --check-signature prints for a notarised package of `team`.
inline std::string pkgutilOutput(const std::string& team, bool notarized = true) {
  std::string out =
      "Package \"Brindlecove.pkg\":\n"
      "   Status: signed by a developer certificate issued by Apple for distribution\n";
  if (notarized) {
    out += "   Notarization: trusted by the Apple notary service\n";
  }
  return out + "   Certificate Chain:\n    1. Developer ID Installer: Brindlecove Ltd (" + team +
         ")\n    2. Developer ID Certification Authority\n    3. Apple Root CA\n";
}

inline std::string distributionXml(const std::optional<std::string>& version) {
  std::string ref = "<pkg-ref id=\"io.brindlecove.agent\"";
  if (version) {
    ref += " version=\"" + *version + "\"";
  }
  return "<?xml version=\"1.0\"?><installer-gui-script minSpecVersion=\"2\">" + ref +
         "/></installer-gui-script>";
}

// pkgutil, spctl and xar as for a package of `team` that declares `declared`.
inline void scriptPackageTools(ScriptedToolRunner& tools,
                               const std::string& team,
                               const std::optional<std::string>& declared) {
  tools.answer("/usr/sbin/pkgutil", 0, pkgutilOutput(team));
  tools.answer("/usr/sbin/spctl", 0, "accepted\n");
  const std::string xml = distributionXml(declared);
  tools.script("/usr/bin/xar", [xml](const std::vector<std::string>& arguments) {
    // -xf PACKAGE -C FOLDER Distribution
    std::ofstream(std::filesystem::path(arguments.at(3)) / arguments.at(4)) << xml;
    return std::optional<ToolResult>(ToolResult{0, ""});
  });
}

}  // namespace brindlecove::testing
