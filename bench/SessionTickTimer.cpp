// Ticks the per-user agent over the desktop on $DISPLAY, with a plan of the family server's
// shape (200 rules, no quiet time) that allows the application in front: the agent's idle work
// every five seconds. Meant to run under callgrind (bench/session_tick_callgrind.sh), which counts
// its instructions.
//
//   session_tick_timer TICKS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "PlanDocuments.h"
#include "agent/desktop/AppEnforcer.h"
#include "agent/desktop/ForegroundWatcher.h"
#include "agent/desktop/SessionAgent.h"
#include "agent/desktop/SessionClient.h"
#include "platform/linux/DesktopNotifier.h"
#include "platform/linux/X11Workspace.h"

int main(int argc, char** argv) {
  using namespace brindlecove;
  const int ticks = argc > 1 ? std::stoi(argv[1]) : 100;
  X11Workspace workspace;
  DesktopNotifier notifier;
  ForegroundWatcher watcher(workspace);
  AppEnforcer enforcer(watcher, workspace, notifier);
  // Nobody listens here; the connection thread is not started either.
  SessionClient client("/nonexistent/session.sock");
  int refusals = 0;
  SessionAgent agent(
      client, workspace, enforcer, "bench", [&](std::string_view) { ++refusals; },
      [](std::string_view) {});
  agent.applySessionPlan({.armed = true, .plan = bench::makePlanDocument(200, 0, 20)});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) {
    agent.tick(std::chrono::system_clock::now());
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  std::printf("%d ticks, %d refusals, %.1f us per tick\n", ticks, refusals, took.count() / ticks);
  return refusals == 0 ? 0 : 1;
}
