#pragma once

#include "agent/Command.h"
#include "agent/Process.h"

namespace brindlecove {

// `configure`: stores the server address, the model directory, the browser extensions and
// the auto-update switch in agent.json.
void runConfigure(ProcessContext& context);

// `unfilter`: removes the managed block from the hosts file and says how many sites it
// blocked.
void runUnfilter(ProcessContext& context);

// A command whose part of the agent is not in this build stops with a plain sentence.
[[noreturn]] void refuseUnavailable(Command command);

}  // namespace brindlecove
