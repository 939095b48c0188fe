#pragma once

#include <optional>
#include <set>
#include <vector>

#include "platform/Workspace.h"

namespace brindlecove::testing {

// A desktop the test arranges: what is in front, which processes run, and how requests to
// quit are answered. Requests are recorded; an accepted force-quit ends the process.
class FakeWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> front;
  std::vector<RunningApplication> running;
  std::set<pid_t> live;
  bool acceptsTerminate = true;
  bool acceptsForceTerminate = true;
  std::vector<pid_t> terminated;
  std::vector<pid_t> forceTerminated;
  int frontmostLooks = 0;

  void show(RunningApplication application) {
    live.insert(application.processId);
    front = std::move(application);
  }

  std::optional<RunningApplication> frontmost() override {
    ++frontmostLooks;
    return front;
  }
  std::vector<RunningApplication> runningApplications() override { return running; }
  bool isRunning(pid_t processId) override { return live.contains(processId); }
  bool terminate(pid_t processId) override {
    terminated.push_back(processId);
    return acceptsTerminate;
  }
  bool forceTerminate(pid_t processId) override {
    forceTerminated.push_back(processId);
    if (acceptsForceTerminate) {
      live.erase(processId);
    }
    return acceptsForceTerminate;
  }
};

}  // namespace brindlecove::testing
