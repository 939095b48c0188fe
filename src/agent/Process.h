#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/AgentSettings.h"
#include "core/session/SessionChannel.h"
#include "core/sites/SiteFilter.h"
#include "platform/NativeHostDirectories.h"
#include "platform/PictureLibraries.h"
#include "platform/PictureServices.h"
#include "platform/linux/LinuxNativeHostDirectories.h"
#include "platform/linux/OfferedFolders.h"

namespace brindlecove {

// What every role of the process shares, set once at the start of main.
struct ProcessContext {
  std::filesystem::path settingsPath = kSettingsPath;
  std::filesystem::path hostsPath = kHostsPath;
  // Where configure registers the browser picture checker.
  std::shared_ptr<const NativeHostDirectories> nativeHostDirectories =
      std::make_shared<LinuxNativeHostDirectories>();
  // The picture services, from the picture module beside the executable, loaded only when a
  // picture is first checked.
  std::shared_ptr<const PictureServices> pictures = std::make_shared<PictureLibraries>();
  // Where the accounts' home folders are, for the folders offered to a parent.
  std::string usersRoot = OfferedFolders::usersRoot;
  // The daemon's session socket, which status only tries.
  std::filesystem::path sessionSocketPath = SessionChannel::kSocketPath;
  std::string productionApiBase;
  // The program path as the process was started with it.
  std::string programPath;
  // The arguments without the program path.
  std::vector<std::string> arguments;
  // Read after the command word was recognised; configure and pair change it in place.
  AgentSettings settings;
};

// Writes `message` and a line feed to standard error in one write, then exits with status 1.
[[noreturn]] void fail(std::string_view message);

// Runs `body` on a thread of its own and blocks the caller until it has returned.
void waitFor(const std::function<void()>& body);

// The server address to use for this process; stops through fail when it is unusable.
std::string resolvedApiBase(const ProcessContext& context);

}  // namespace brindlecove
