#include "agent/commands/AdministrativeCommands.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/browser/BrowserPictureHost.h"
#include "core/AgentApi.h"
#include "core/NativeMessaging.h"
#include "core/SiteFilter.h"
#include "core/Uuid.h"

namespace brindlecove {
namespace {

using Arguments = std::vector<std::string>;

// Options are looked up anywhere in the arguments; each index is that of the option word.
std::vector<std::size_t> positionsOf(const Arguments& arguments, std::string_view option) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == option) {
      found.push_back(i);
    }
  }
  return found;
}

// The value after the first `option`: none when the option is absent; fails with
// `missingValue` when it is the last argument.
std::optional<std::string> optionValue(const Arguments& arguments,
                                       std::string_view option,
                                       std::string_view missingValue) {
  const auto positions = positionsOf(arguments, option);
  if (positions.empty()) {
    return std::nullopt;
  }
  if (positions.front() + 1 >= arguments.size()) {
    fail(missingValue);
  }
  return arguments[positions.front() + 1];
}

std::string configuredApi(const Arguments& arguments) {
  const auto api = optionValue(arguments, "--api", "configure needs --api <url>");
  if (!api) {
    fail("configure needs --api <url>");
  }
  if (const auto problem = apiBaseProblem(*api)) {
    fail("--api: " + *problem + " Got: " + *api);
  }
  return *api;
}

std::optional<std::string> configuredModelDirectory(const Arguments& arguments) {
  const auto directory = optionValue(arguments, "--image-model", "--image-model needs a directory");
  std::error_code error;
  if (directory && !std::filesystem::is_directory(*directory, error)) {
    fail("no directory at " + *directory);
  }
  return directory;
}

std::optional<std::vector<std::string>> configuredExtensions(
    const Arguments& arguments,
    const std::optional<std::vector<std::string>>& stored) {
  std::vector<std::string> ids = stored.value_or(std::vector<std::string>{});
  for (const std::size_t at : positionsOf(arguments, "--browser-extension")) {
    if (at + 1 >= arguments.size()) {
      fail("--browser-extension needs an extension id");
    }
    const std::string& id = arguments[at + 1];
    const std::string origin = std::string(kBrowserOriginPrefix) + id + "/";
    if (!NativeMessaging::originAllowed(origin, std::vector<std::string>{id})) {
      fail(id + " is not a Chrome extension id (32 letters a-p)");
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  if (ids.empty()) {
    return std::nullopt;
  }
  return ids;
}

// Absent means on, so "on" removes the setting.
std::optional<bool> configuredAutoUpdate(const Arguments& arguments, std::optional<bool> stored) {
  const auto positions = positionsOf(arguments, "--auto-update");
  if (positions.empty()) {
    return stored;
  }
  const std::size_t at = positions.front();
  if (at + 1 >= arguments.size() || (arguments[at + 1] != "on" && arguments[at + 1] != "off")) {
    fail("--auto-update needs on or off");
  }
  return arguments[at + 1] == "off" ? std::optional<bool>(false) : std::nullopt;
}

// The running executable with links resolved; the program path when that is unknown.
std::filesystem::path executablePath(const ProcessContext& context) {
  std::error_code error;
  auto resolved = std::filesystem::canonical("/proc/self/exe", error);
  return error ? std::filesystem::path(context.programPath) : resolved;
}

void registerBrowserHost(const ProcessContext& context, const std::vector<std::string>& ids) {
  const auto written = BrowserPictureHost::installManifests(executablePath(context), ids,
                                                            *context.nativeHostDirectories);
  if (!written) {
    fail("could not register the browser picture checker: " + written.error().message() +
         ". Try with sudo.");
  }
  std::string paths;
  for (const auto& path : *written) {
    paths += (paths.empty() ? "" : ", ") + path.string();
  }
  std::cout << "The browser extension may ask this Mac about pictures (" << paths << ").\n";
}

}  // namespace

void runConfigure(ProcessContext& context) {
  const Arguments& arguments = context.arguments;
  AgentSettings& settings = context.settings;

  const std::string api = configuredApi(arguments);
  settings.apiBase = api;
  if (!settings.installationId) {
    settings.installationId = makeUpperCaseUuid();
  }
  if (auto directory = configuredModelDirectory(arguments)) {
    settings.imageModelDirectory = std::move(directory);
  }
  settings.browserExtensionIds = configuredExtensions(arguments, settings.browserExtensionIds);
  settings.autoUpdate = configuredAutoUpdate(arguments, settings.autoUpdate);

  if (auto saved = settings.save(context.settingsPath); !saved) {
    fail("could not write " + context.settingsPath.string() + ": " + saved.error().message() +
         ". Try with sudo.");
  }
  if (settings.browserExtensionIds) {
    registerBrowserHost(context, *settings.browserExtensionIds);
  }
  std::cout << "Brindlecove will talk to " << api << ".\n";
}

void runUnfilter(ProcessContext& context) {
  SiteFilter filter(context.hostsPath);
  // Counted before anything is removed.
  const std::size_t count = filter.applied().size();
  if (const auto cleared = filter.clear(); !cleared) {
    // Text that is not UTF-8 is left alone on purpose; sudo would not change that.
    if (cleared.error() == std::errc::illegal_byte_sequence) {
      fail("/etc/hosts is not UTF-8 text, so it was left as it is.");
    }
    fail("could not write /etc/hosts. Try with sudo.");
  }
  std::cout << "Removed " << count << " blocked site(s) from /etc/hosts.\n";
}

void refuseUnavailable(Command command) {
  fail(std::string(commandWord(command)) + " is not available in this build yet.");
}

}  // namespace brindlecove
