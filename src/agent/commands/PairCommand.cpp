#include "agent/commands/PairCommand.h"

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "agent/commands/PairingQRImage.h"
#include "agent/host/AgentMessages.h"
#include "agent/host/DiagnosticMarker.h"
#include "core/base/Clock.h"
#include "core/base/Console.h"
#include "core/base/Text.h"
#include "core/base/Uuid.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/LinuxQrGenerator.h"
#include "platform/linux/LinuxSystemInfo.h"

namespace brindlecove {
namespace {

constexpr std::string_view kIndent = "    ";

// The existing identifier, or a new one saved for the next run. A failed save is not
// fatal: this enrollment still carries the new identifier.
std::string installationId(ProcessContext& context) {
  if (!context.settings.installationId) {
    context.settings.installationId = makeUpperCaseUuid();
    (void)context.settings.save(context.settingsPath);
  }
  return *context.settings.installationId;
}

std::string displayName(const SystemInfo& system) {
  std::string name = system.computerName();
  return name.empty() ? "Mac" : name;
}

void printClaimCode(std::ostream& out,
                    const std::string& claimCode,
                    const std::optional<std::vector<std::string>>& qrLines) {
  namespace messages = agent_messages;
  if (qrLines) {
    out << messages::kWhereToScanCode << "\n\n";
    for (const std::string& line : *qrLines) {
      out << line << '\n';
    }
    out << "\nOr tap \"Enter the code manually\" there and type this code:\n";
  } else {
    out << messages::kWhereToEnterCode << "\nThen type this code:\n";
  }
  out << '\n'
      << kIndent << claimCode << "\n\n"
      << "This Mac is not protected until somebody does. The Brindlecove service\n"
      << "notices within five minutes; check with:\n\n"
      << kIndent << "sudo " << messages::kInstalledAgentPath << " status\n";
}

void reportFailure(const std::string& reason) {
  console::err("pairing failed: " + reason + "\nCheck that this Mac is online and that you ran " +
               std::string(agent_messages::kPairCommand) + ", then try again.");
}

}  // namespace

std::string pairingErrorText(const AgentHost::PairingError& error, const SystemKeychain& keychain) {
  if (const auto* store = std::get_if<TokenStoreError>(&error)) {
    return store->description(keychain);
  }
  const auto& call = std::get<ApiCallError>(error);
  if (const auto* fault = std::get_if<JsonFault>(&call)) {
    return fault->message;
  }
  const auto& server = std::get<ApiError>(call);
  std::string text(failureName(server.failure.kind));
  if (server.status) {
    text += " (HTTP " + std::to_string(*server.status) + ")";
  }
  if (!server.message.empty()) {
    // The server's own words go to the administrator's terminal: shown, never obeyed.
    text += ": " + text::withControlsEscaped(server.message);
  }
  return text;
}

void pair(ProcessContext& context, const PairingServices& services, std::ostream& out) {
  // Built first: an unusable server address stops the command before anything happens.
  const std::unique_ptr<AgentHost> host = makeHost(context, services.host, AgentHostCallbacks{});
  const std::string id = installationId(context);
  const std::string name = displayName(services.host.system);

  waitFor([&] {
    const auto claimCode = host->beginPairing(name, id);
    if (!claimCode) {
      reportFailure(pairingErrorText(claimCode.error(), services.host.keychain));
      return;
    }
    printClaimCode(out, *claimCode,
                   PairingQRImage::lines(services.qr, *claimCode, kIndent, services.output));
  });
}

void runPair(ProcessContext& context) {
  CurlHttpTransport transport;
  FileKeychain keychain;
  DiagnosticMarker diagnostics;
  const SystemClock clock;
  const LinuxSystemInfo system;
  const LinuxQrGenerator qr;
  const HostServices host{transport, keychain, diagnostics, clock, system};
  pair(context, {host, qr}, std::cout);
}

}  // namespace brindlecove
