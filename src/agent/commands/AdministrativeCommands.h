#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "agent/Process.h"
#include "agent/host/AgentHost.h"
#include "agent/host/PolicyCache.h"
#include "core/server/AgentStatus.h"

namespace brindlecove {

// `configure`: stores the server address, the model directory, the browser extensions and
// the auto-update switch in agent.json, then says what this computer will do.
void runConfigure(ProcessContext& context);

// `status`: what this computer knows of its state, from its credential, its cached plan and
// the daemon's socket.
void runStatus(ProcessContext& context);

// `folders`: the folders a parent may choose for picture checking.
void runFolders(ProcessContext& context);

// `model`: the installed picture model and the installable ones.
void runModel(ProcessContext& context);

// `install-model [name]`: installs a release of the built-in catalogue.
void runInstallModel(ProcessContext& context);

// `remove-model`: takes the installed model off this computer.
void runRemoveModel(ProcessContext& context);

// `forget`: clears the credential, the cached plan and the scan state on this computer.
void runForget(ProcessContext& context);

// `unfilter`: removes the managed block from the hosts file and says how many sites it
// blocked.
void runUnfilter(ProcessContext& context);

// The state status shows: a freshly built host knows nothing, so the credential and the
// cached plan say whether this computer is linked.
AgentStatus shownStatus(const AgentHost& host, const PolicyCache& cache);

// The status lines for `status`, labels twelve characters wide.
void printStatusLines(std::ostream& out, const AgentStatus& status);

// The Desktops line of status for the daemon's socket at `path`; nothing is sent on it.
std::string desktopsLine(const std::filesystem::path& path);

}  // namespace brindlecove
