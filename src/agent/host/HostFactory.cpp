#include "agent/host/HostFactory.h"

#include "agent/BuildConfig.h"

namespace brindlecove {

std::unique_ptr<AgentHost> makeHost(const ProcessContext& context,
                                    const HostServices& services,
                                    AgentHostCallbacks callbacks) {
  const std::string apiBase = resolvedApiBase(context);
  return std::make_unique<AgentHost>(
      AgentApi(apiBase, services.transport), TokenStore::fromEnvironment(services.keychain),
      PolicyCache::fromEnvironment(), services.diagnostics, services.clock,
      AgentVersions{runningAgentVersion(), services.system.osVersion()}, std::move(callbacks));
}

std::optional<std::string> runningAgentVersion() {
  return agentVersion(build::kShortVersion, build::kBuildNumber);
}

}  // namespace brindlecove
