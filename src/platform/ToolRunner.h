#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brindlecove {

// What a tool left: its exit status and everything it wrote to standard output and standard
// error, as UTF-8 text.
struct ToolResult {
  int status = 0;
  std::string output;
};

// Runs the system's tools (pkgutil, spctl, xar, launchctl) directly, never through a shell.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `tool` (an absolute path) with exactly `arguments` and waits for it; none when it
  // could not be started.
  virtual std::optional<ToolResult> run(const std::string& tool,
                                        const std::vector<std::string>& arguments) const = 0;
};

}  // namespace brindlecove
