#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ToolRunner.h"

namespace brindlecove::testing {

// Answers each tool as scripted and records every call; a tool nobody scripted cannot be
// started, as a missing one.
class ScriptedToolRunner final : public ToolRunner {
 public:
  using Script = std::function<std::optional<ToolResult>(const std::vector<std::string>&)>;

  struct Call {
    std::string tool;
    std::vector<std::string> arguments;
  };

  void script(const std::string& tool, Script answer) {
    std::lock_guard lock(gate_);
    scripts_[tool] = std::move(answer);
  }
  void answer(const std::string& tool, int status, std::string output = "") {
    script(tool, [status, output](const std::vector<std::string>&) {
      return ToolResult{status, output};
    });
  }
  void remove(const std::string& tool) {
    std::lock_guard lock(gate_);
    scripts_.erase(tool);
  }

  std::optional<ToolResult> run(const std::string& tool,
                                const std::vector<std::string>& arguments) const override {
    Script answer;
    {
      std::lock_guard lock(gate_);
      calls_.push_back({tool, arguments});
      const auto it = scripts_.find(tool);
      if (it == scripts_.end()) {
        return std::nullopt;
      }
      answer = it->second;
    }
    return answer(arguments);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(gate_);
    return calls_;
  }
  // The calls of one tool, in order.
  std::vector<std::vector<std::string>> callsTo(const std::string& tool) const {
    std::vector<std::vector<std::string>> found;
    for (const auto& call : calls()) {
      if (call.tool == tool) {
        found.push_back(call.arguments);
      }
    }
    return found;
  }

 private:
  mutable std::mutex gate_;
  std::map<std::string, Script> scripts_;
  mutable std::vector<Call> calls_;
};

}  // namespace brindlecove::testing
