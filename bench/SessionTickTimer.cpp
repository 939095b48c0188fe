// Ticks the per-user agent over the desktop on $DISPLAY, with a plan of the family server's
// shape (200 rules, no quiet time) that allows the application in front: the agent's idle work
// every five seconds. bench/compare runs it at a cadence beside the same number of
// `xdotool getactivewindow getwindowpid` runs, and under callgrind, which counts its
// instructions.
//
//   session_tick_timer TICKS [INTERVAL_MS]
// prints the ticks' wall and CPU time per tick in microseconds: "TICKS WALL_US CPU_US".
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "PlanDocuments.h"
#include "agent/desktop/AppEnforcer.h"
#include "agent/desktop/ForegroundWatcher.h"
#include "agent/desktop/SessionAgent.h"
#include "agent/desktop/SessionClient.h"
#include "platform/linux/DesktopNotifier.h"
#include "platform/linux/X11Workspace.h"

namespace {

double cpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlecove;
  const int ticks = argc > 1 ? std::stoi(argv[1]) : 100;
  const std::chrono::milliseconds interval(argc > 2 ? std::stoi(argv[2]) : 0);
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
  std::chrono::duration<double, std::micro> wall{0};
  double cpu = 0;
  for (int i = 0; i < ticks; ++i) {
    if (interval.count() > 0) {
      std::this_thread::sleep_for(interval);
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuMicros();
    agent.tick(std::chrono::system_clock::now());
    cpu += cpuMicros() - cpuStart;
    wall += std::chrono::steady_clock::now() - start;
  }
  std::printf("%d %.1f %.1f\n", ticks, wall.count() / ticks, cpu / ticks);
  return refusals == 0 ? 0 : 1;
}
