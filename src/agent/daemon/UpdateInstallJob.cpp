/*
 * Turns a package path into a launchd job and loads it. The property list is built in memory,
 * written atomically, given root ownership and a fixed mode, and only then handed to launchctl,
 * after any job with the same label has been unloaded. Each step depends on the one before, so the
 * first failure ends the installation with an error.
 */
#include "agent/daemon/UpdateInstallJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

// The text goes in as a character data node, which pugixml escapes on saving, so a path containing
// & or < still yields well-formed XML.
void addText(pugi::xml_node parent, const char* element, const std::string& text) {
  parent.append_child(element).append_child(pugi::node_pcdata).set_value(text.c_str());
}

// A property list dictionary pairs each key with the element right after it, so the two must be
// appended together and in this order.
void addEntry(pugi::xml_node dict, const char* key, const std::string& text) {
  addText(dict, "key", key);
  addText(dict, "string", text);
}

void addFlag(pugi::xml_node dict, const char* key) {
  addText(dict, "key", key);
  dict.append_child("true");
}

}  // namespace

UpdateInstallJob::UpdateInstallJob(std::filesystem::path directory, const ToolRunner& tools)
    : directory_(std::move(directory)), tools_(tools) {}

std::expected<std::string, UpdateError> UpdateInstallJob::propertyList(
    const std::filesystem::path& package) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  document.append_child(pugi::node_doctype)
      .set_value(
          "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  pugi::xml_node plist = document.append_child("plist");
  plist.append_attribute("version") = "1.0";
  pugi::xml_node dict = plist.append_child("dict");
  addEntry(dict, "Label", kLabel);
  addText(dict, "key", "ProgramArguments");
  pugi::xml_node arguments = dict.append_child("array");
  // With -c, sh takes the first argument after the script as $0 and the next as $1. The fixed name
  // fills $0; without it the package path would land there and the script's $1 would be empty.
  for (const std::string& argument :
       {std::string("/bin/sh"), std::string("-c"), std::string(kScript),
        std::string("brindlecove-update"), package.string()}) {
    addText(arguments, "string", argument);
  }
  // Loading the job is what starts it, so no separate start command follows the bootstrap;
  // LaunchOnlyOnce keeps launchd from running it again.
  addFlag(dict, "RunAtLoad");
  addFlag(dict, "LaunchOnlyOnce");
  addEntry(dict, "StandardOutPath", kLogPath);
  addEntry(dict, "StandardErrorPath", kLogPath);
  try {
    std::ostringstream out;
    document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    return out.str();
  } catch (const std::exception& error) {
    return std::unexpected(
        UpdateError{std::string("could not write the install job: ") + error.what()});
  }
}

std::expected<void, UpdateError> UpdateInstallJob::install(
    const std::filesystem::path& package) const {
  // Built before the disk is touched, so a failure here leaves an earlier property list as it was.
  const auto document = propertyList(package);
  if (!document) {
    return std::unexpected(document.error());
  }
  const std::filesystem::path path = propertyListPath();
  if (auto written = writeFileAtomically(path, *document, {.mode = 0644}); !written) {
    return std::unexpected(
        UpdateError{"could not write " + path.string() + ": " + written.error().message()});
  }
  // launchd refuses a system job whose file is not owned by root or is writable by others, so
  // owner and mode are set before the bootstrap, through a descriptor that does not follow a link.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || ::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0644) != 0) {
    return std::unexpected(UpdateError{"could not secure " + path.string() + ": " +
                                       std::error_code(errno, std::generic_category()).message()});
  }
  // An earlier job of the same label, finished or not, would make the bootstrap fail.
  static_cast<void>(tools_.run(kLaunchctl, {"bootout", std::string("system/") + kLabel}));
  const auto accepted = tools_.run(kLaunchctl, {"bootstrap", "system", path.string()});
  if (!accepted || accepted->status != 0) {
    return std::unexpected(UpdateError{"launchd did not accept the install job"});
  }
  return {};
}

}  // namespace brindlecove
