/*
 * Carries out the one-shot commands: configure, status, folders, the model commands, forget and
 * unfilter. Each reads the shared ProcessContext, does its work through a scan host, a command
 * host or the site filter, and prints the result to standard output. A failed check goes through
 * fail, which exits with status 1, so the code after a check can rely on it having passed.
 * configure is the one that changes the settings, and it saves them before it registers or prints
 * anything.
 */
#include "agent/commands/AdministrativeCommands.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/BuildConfig.h"
#include "agent/Command.h"
#include "agent/browser/BrowserPictureHost.h"
#include "agent/desktop/SessionClient.h"
#include "agent/host/AgentMessages.h"
#include "agent/host/DiagnosticMarker.h"
#include "agent/host/HostFactory.h"
#include "agent/host/ImageModelProvisioning.h"
#include "agent/host/MediaScanHost.h"
#include "agent/host/VisionImageClassifier.h"
#include "core/server/AgentApi.h"
#include "core/base/Clock.h"
#include "core/pictures/GameChatListening.h"
#include "core/pictures/ImageTextCheck.h"
#include "core/pictures/NativeMessaging.h"
#include "core/sites/SiteFilter.h"
#include "core/base/Uuid.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/OfferedFolders.h"

namespace brindlecove {
namespace {

using Arguments = std::vector<std::string>;

// Options are looked up anywhere in the arguments; each index is that of the option word.
std::vector<std::size_t> positionsOf(const Arguments& arguments, std::string_view option) {
  // For configure --api x --api y this gives 1 and 3. An option that is absent gives an empty
  // list.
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
  // The value is taken as it stands, even if it looks like an option: in --api --image-model the
  // address would be "--image-model". Later repeats of the same option are ignored.
  if (positions.front() + 1 >= arguments.size()) {
    fail(missingValue);
  }
  return arguments[positions.front() + 1];
}

std::string configuredApi(const Arguments& arguments) {
  const auto api = optionValue(arguments, "--api", "configure needs --api <url>");
  if (!api) {
    // Reached when the option is absent; optionValue has already stopped the command when the
    // option came last without a value.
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
  // The error_code overload makes a path that cannot be examined count as no directory, where the
  // other overload would throw.
  if (directory && !std::filesystem::is_directory(*directory, error)) {
    fail("no directory at " + *directory);
  }
  return directory;
}

// Adds to the stored ids and removes none: with A stored and A and B on the command line, the
// result is A, B. Unlike the other options, this one is read at every place it occurs.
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
    // The id is offered as its own allowed list, so the test cannot fail for being unlisted and is
    // left to judge the form of the id.
    if (!NativeMessaging::originAllowed(origin, std::vector<std::string>{id})) {
      fail(id + " is not a Chrome extension id (32 letters a-p)");
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  if (ids.empty()) {
    // An empty list is stored as no setting, which also makes configure skip the registration.
    return std::nullopt;
  }
  return ids;
}

// Absent means on, so "on" removes the setting.
std::optional<bool> configuredAutoUpdate(const Arguments& arguments, std::optional<bool> stored) {
  const auto positions = positionsOf(arguments, "--auto-update");
  if (positions.empty()) {
    // Without the option the earlier choice stands, so running configure again for another reason
    // does not turn updates back on.
    return stored;
  }
  const std::size_t at = positions.front();
  if (at + 1 >= arguments.size() || (arguments[at + 1] != "on" && arguments[at + 1] != "off")) {
    fail("--auto-update needs on or off");
  }
  // The explicit type is needed because a plain false and std::nullopt have no common type. "off"
  // gives false and "on" gives no value.
  return arguments[at + 1] == "off" ? std::optional<bool>(false) : std::nullopt;
}

// The running executable with links resolved; the program path when that is unknown.
std::filesystem::path executablePath(const ProcessContext& context) {
  // The link names the file really being executed, whereas the program path may be relative or
  // just a bare name. The error_code overload allows the fallback instead of throwing.
  std::error_code error;
  auto resolved = std::filesystem::canonical("/proc/self/exe", error);
  return error ? std::filesystem::path(context.programPath) : resolved;
}

// Takes the full list of ids, not just new ones, because each manifest is rewritten as a whole.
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

// Step 10 of configure: whether the model in the scan host's folder can be used.
void printModelLine(const MediaScanHost& scanHost, const PictureServices& pictures) {
  // Loaded just to learn whether it works, then dropped at the end of this function. A missing
  // model is reported but does not fail configure.
  const auto classifier = VisionImageClassifier::load(
      scanHost.modelDirectory(), {pictures.decoder(), pictures.frames(), pictures.runtime()});
  if (const auto reason = classifier.unavailableReason()) {
    std::cout << '\n' << *reason << '\n' << "Install one and re-run with --image-model <dir>.\n";
  } else {
    std::cout << "A picture-checking model is installed and will be used.\n";
  }
}

// The host that status and forget build for themselves. It never syncs, so it sends
// nothing; its services live beside it.
struct CommandHost {
  // The body runs after all members are constructed, so makeHost receives finished services
  // although they are declared below. The scan host comes first because its scanning part goes
  // into the callbacks.
  explicit CommandHost(const ProcessContext& context)
      : scanHost(makeMediaScanHost(context.settings, context.pictures)) {
    AgentHostCallbacks callbacks;
    callbacks.media = scanHost->scanning();
    // An unusable server address stops the command here, before anything is cleared.
    host =
        makeHost(context, {transport, keychain, diagnostics, clock, system}, std::move(callbacks));
  }

  std::shared_ptr<MediaScanHost> scanHost;
  CurlHttpTransport transport;
  FileKeychain keychain;
  DiagnosticMarker diagnostics;
  const SystemClock clock;
  const LinuxSystemInfo system;
  // Declared last, so it is destroyed before the services it was given.
  std::unique_ptr<AgentHost> host;
};

constexpr std::string_view kNoModelInstalled =
    "Installed:  nothing, so no picture is being checked on this Mac.";
// As wide as the labels such as "Installed:  ", so continued text lines up under the values.
constexpr std::string_view kIndent12 = "            ";

// Has no final line feed because fail adds one.
std::string nothingToInstall() {
  return "This build lists no picture-checking model to install.\n"
         "\n"
         "A Core ML artifact has to be converted from the reviewed model and its digest pinned\n"
         "in ImageModelProvisioning.catalogue first. Nothing here will fetch a model from an\n"
         "address somebody typed.";
}

// The name after the command word: the first argument that is not an option.
std::optional<std::string> modelName(const Arguments& arguments) {
  // Starts at 1 to skip the command word itself. For install-model --x small this gives "small";
  // words that begin with two dashes are passed over wherever they stand.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].starts_with("--")) {
      return arguments[i];
    }
  }
  return std::nullopt;
}

}  // namespace

// A host made for one command has not synced, so its own state says little about the link. The
// stored credential and the cached plan decide instead: no credential keeps the host's status, a
// credential with a plan shows linked and enforcing, and a credential without a plan shows
// pairing.
AgentStatus shownStatus(const AgentHost& host, const PolicyCache& cache) {
  AgentStatus status = host.status();
  if (!host.tokens().exists()) {
    return status;
  }
  if (cache.load()) {
    status.state = AgentState::linked;
    // Inferred from the cached plan alone; whether a daemon is listening is reported separately by
    // desktopsLine.
    status.enforcing = true;
  } else {
    status.state = AgentState::pairing;
  }
  return status;
}

// The plan version and the last error get a line just when they are set, so the output has two to
// four lines. Labels are padded to twelve characters.
void printStatusLines(std::ostream& out, const AgentStatus& status) {
  out << "State:      " << agentStateName(status.state) << '\n'
      << "Enforcing:  " << (status.enforcing ? "true" : "false") << '\n';
  if (status.policyVersion) {
    out << "Plan:       version " << *status.policyVersion << '\n';
  }
  if (status.lastError) {
    out << "Last error: " << *status.lastError << '\n';
  }
}

std::string desktopsLine(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow a link, so a dangling one counts as present and goes on to the
  // ownership check rather than being reported as no daemon.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    return "Desktops:   no daemon is listening, so nothing is being enforced on any desktop";
  }
  SessionClient client(path);
  // Ownership is tested before connecting, so no connection is made to a socket that fails the
  // test.
  if (!client.daemonOwnsSocket()) {
    return "Desktops:   the socket at " + path.string() + " is not root's; refusing to trust it";
  }
  if (!client.connect()) {
    return "Desktops:   the daemon's socket is there but would not accept a connection";
  }
  // The connection was just a probe, so it is given up without sending a frame from here.
  client.disconnect();
  return "Desktops:   the daemon is listening; its log says which sessions are covered";
}

// The options are all checked before the save, so a bad one exits with the settings file
// unchanged. Registration follows the save: if it fails, the new settings are already stored, and
// running the command again picks up from them.
void runConfigure(ProcessContext& context) {
  const Arguments& arguments = context.arguments;
  AgentSettings& settings = context.settings;

  const std::string api = configuredApi(arguments);
  settings.apiBase = api;
  // Made on the first run and kept afterwards, so configuring again does not make this computer
  // look like a new installation.
  if (!settings.installationId) {
    settings.installationId = makeUpperCaseUuid();
  }
  // Without --image-model the stored directory stays.
  if (auto directory = configuredModelDirectory(arguments)) {
    settings.imageModelDirectory = std::move(directory);
  }
  settings.browserExtensionIds = configuredExtensions(arguments, settings.browserExtensionIds);
  settings.autoUpdate = configuredAutoUpdate(arguments, settings.autoUpdate);

  if (auto saved = settings.save(context.settingsPath); !saved) {
    fail("could not write " + context.settingsPath.string() + ": " + saved.error().message() +
         ". Try with sudo.");
  }
  // Runs on every configure while ids are stored, even if none was given this time, so the
  // manifests also pick up a new executable path.
  if (settings.browserExtensionIds) {
    registerBrowserHost(context, *settings.browserExtensionIds);
  }
  std::cout << "Brindlecove will talk to " << api << ".\n";

  // Built from the settings as just changed, so a directory given in this run is the one examined.
  // The temporary scan host lives until the call has returned.
  printModelLine(*makeMediaScanHost(settings, context.pictures), *context.pictures);

  std::cout << "\nWhich folder gets checked is chosen by a parent, from these:\n";
  for (const std::string& folder : OfferedFolders::current(context.usersRoot)) {
    std::cout << "  " << folder << '\n';
  }
}

void runStatus(ProcessContext& context) {
  // The scan host and the server host come from the same object, so the picture line below
  // describes the scan instruction that this host holds.
  const CommandHost command(context);
  const AgentStatus status = shownStatus(*command.host, PolicyCache::fromEnvironment());
  printStatusLines(std::cout, status);
  std::cout << "Pictures:   " << command.scanHost->describe(command.host->scanInstruction()) << '\n'
            << "Text:       "
            << ImageTextCheck(true, std::make_shared<NoLocalTextClassifier>()).status() << '\n'
            << "Game chat:  " << GameChatListening::status() << '\n'
            << desktopsLine(context.sessionSocketPath) << '\n';
  // The hint is for a computer without a link; one that holds a credential but no plan yet shows
  // as pairing and does not get it.
  if (status.state == AgentState::unenrolled) {
    std::cout << "\nThis Mac is not linked to a family. To link it, run "
              << agent_messages::kPairCommand << " in Terminal.\n";
  }
}

void runFolders(ProcessContext& context) {
  const auto folders = OfferedFolders::current(context.usersRoot);
  // Having no folder is a normal answer, not a failure, so the command still ends normally.
  if (folders.empty()) {
    std::cout << "This Mac has no Pictures or Movies folder to offer, so nothing can be checked.\n";
  } else {
    std::cout << "A parent can choose one of these, and nothing else:\n";
    for (const std::string& folder : folders) {
      std::cout << "  " << folder << '\n';
    }
  }
  std::cout << "\nThere is no option that checks the whole disk, and none that checks another "
               "person.\n";
}

// Lists what is installed and what could be, and installs nothing. The two parts are independent:
// a model can be installed while the catalogue is empty.
void runModel(ProcessContext& context) {
  const auto scanHost = makeMediaScanHost(context.settings, context.pictures);
  ImageModelProvisioning& provisioning = scanHost->provisioning();
  if (const auto release = provisioning.store().active()) {
    std::cout << "Installed:  " << release->card.name << ' ' << release->card.version << '\n'
              << "In use:     " << (release->card.measuredByThisProject ? "yes" : "no") << '\n';
    // An installed release that has not been measured is shown as not in use, in line with the
    // picture host, which refuses it for the same reason.
    if (!release->card.measuredByThisProject) {
      std::cout << kIndent12 << "Brindlecove has not measured this model on a held-out set, so no\n"
                << kIndent12 << "picture is checked with it. See " << build::kModelMeasureTool
                << ".\n";
    }
  } else {
    std::cout << kNoModelInstalled << '\n';
  }
  const auto& catalogue = provisioning.known();
  if (catalogue.empty()) {
    std::cout << "Available:  none in this build.\n"
              << kIndent12
              << "A Core ML artifact has to be converted and its digest pinned first;\n"
              << kIndent12 << build::kModelConvertTool << " does the first half.\n";
    // Returns here so that the "Available:" heading is not printed over an empty list.
    return;
  }
  std::cout << "Available:\n";
  for (const MacModelRelease& entry : catalogue) {
    std::cout << "  " << entry.name << ' ' << entry.version << '\n';
  }
}

void runInstallModel(ProcessContext& context) {
  const auto scanHost = makeMediaScanHost(context.settings, context.pictures);
  ImageModelProvisioning& provisioning = scanHost->provisioning();
  std::optional<std::string> name = modelName(context.arguments);
  if (!name) {
    // This check matters when no name was given: back() on an empty catalogue would be undefined,
    // and fail does not return.
    if (provisioning.known().empty()) {
      fail(nothingToInstall());
    }
    // The last catalogue entry is the default: with A then B listed, B is installed. The order of
    // the catalogue therefore has meaning.
    name = provisioning.known().back().name;
  }
  const MacInstallOutcome outcome = provisioning.install(*name);
  // Both installed outcomes end normally, including the unmeasured one that is not used. Any other
  // outcome is printed as its own sentence on standard error with status 1.
  if (const auto* installed = std::get_if<MacInstallOutcome::Installed>(&outcome.value)) {
    std::cout << "Installed " << installed->name << ' ' << installed->version
              << ". It is in use.\n";
  } else if (const auto* unmeasured =
                 std::get_if<MacInstallOutcome::InstalledUnmeasured>(&outcome.value)) {
    std::cout << "Installed " << unmeasured->name << ' ' << unmeasured->version << ".\n"
              << "\nIt is NOT being used: Brindlecove has not measured it on a held-out set, "
                 "so no\npicture is checked with it. That is the honest state, not a failure.\n";
  } else {
    fail(outcome.sentence());
  }
}

void runRemoveModel(ProcessContext& context) {
  const auto scanHost = makeMediaScanHost(context.settings, context.pictures);
  // A failed removal must not print the closing message, since a model left in place may still be
  // checking pictures.
  if (!scanHost->provisioning().revoke()) {
    fail("The model could not be fully removed, so it may still be used. Try again with sudo.");
  }
  std::cout << "The picture-checking model has been removed. Nothing is checking pictures on "
               "this Mac.\n";
}

void runForget(ProcessContext& context) {
  const CommandHost command(context);
  // Clears what is held on this computer. The account keeps its entry for the device, which is why
  // the text sends a parent to the app.
  command.host->forget(AgentState::unenrolled, std::nullopt);
  std::cout << "This Mac has stopped enforcing and its stored credential is cleared.\n"
               "Nothing is checking any pictures, and what it had already looked at is "
               "forgotten.\n"
               "It is still linked as far as the family's account is concerned. A parent "
               "removes it in the\n"
               "Brindlecove app: menu > \"Devices\" > \"Manage device\" on this Mac > "
               "\"Unlink device\".\n";
}

void runUnfilter(ProcessContext& context) {
  // Works on the path in the context, while the messages below name /etc/hosts whatever that path
  // is.
  SiteFilter filter(context.hostsPath);
  // Counted before anything is removed.
  const std::size_t count = filter.applied().size();
  // The two failures are told apart because their remedies differ: a file that cannot be written
  // may work with sudo, one with unreadable text will not.
  if (const auto cleared = filter.clear(); !cleared) {
    // Text that is not UTF-8 is left alone on purpose; sudo would not change that.
    if (cleared.error() == std::errc::illegal_byte_sequence) {
      fail("/etc/hosts is not UTF-8 text, so it was left as it is.");
    }
    fail("could not write /etc/hosts. Try with sudo.");
  }
  std::cout << "Removed " << count << " blocked site(s) from /etc/hosts.\n";
}

}  // namespace brindlecove
