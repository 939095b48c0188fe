#pragma once

#include "platform/ToolRunner.h"

namespace brindlecove {

// Starts tools with posix_spawn at their paths: no shell, no search of PATH, standard input
// from /dev/null, standard output and standard error into one pipe, default signal handling.
// A tool that is missing cannot be started, so whatever asked for it fails closed.
class SpawnToolRunner final : public ToolRunner {
 public:
  std::optional<ToolResult> run(const std::string& tool,
                                const std::vector<std::string>& arguments) const override;
};

}  // namespace brindlecove
