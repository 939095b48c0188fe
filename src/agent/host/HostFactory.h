#pragma once

#include <memory>

#include "agent/Process.h"
#include "agent/host/AgentHost.h"
#include "agent/host/DiagnosticMarker.h"
#include "core/base/Clock.h"
#include "core/server/HttpTransport.h"
#include "platform/SystemInfo.h"
#include "platform/SystemKeychain.h"

namespace brindlecove {

// The process-wide collaborators every host of a process shares.
struct HostServices {
  HttpTransport& transport;
  SystemKeychain& keychain;
  DiagnosticMarker& diagnostics;
  const Clock& clock;
  const SystemInfo& system;
};

// A host on the configured server, with the credential store and plan cache the environment
// names. Stops the process through fail when the server address is unusable.
std::unique_ptr<AgentHost> makeHost(const ProcessContext& context,
                                    const HostServices& services,
                                    AgentHostCallbacks callbacks);

// The running agent's version: the short version and the build number of this build.
std::optional<std::string> runningAgentVersion();

}  // namespace brindlecove
