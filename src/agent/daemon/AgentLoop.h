#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/desktop/EnforcementAction.h"
#include "core/base/Clock.h"

namespace brindlecove {

// Seconds between two looks and from the start of one sync to the next.
struct AgentCadence {
  double enforce = 5;
  double sync = 300;
};

// The daemon's heartbeat: every `enforce` seconds it looks whether a sync is due and starts
// one on a thread of its own when none is running. There is no back-off: a failed sync is
// simply tried again when the next one falls due.
class AgentLoop final {
 public:
  using Sync = std::function<void()>;
  // Given the time of day; the action the enforcer reports, if any.
  using Look =
      std::function<std::optional<EnforcementAction>(std::chrono::system_clock::time_point)>;

  // `onLook` ticks the daemon's own enforcer, when it has one.
  AgentLoop(Sync sync, Look onLook, AgentCadence cadence, const Clock& clock);
  ~AgentLoop();
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // Looks, then sleeps, for the life of the process.
  [[noreturn]] void run();

  // One look; run() calls it every `enforce` seconds.
  void look();

  int syncs() const;
  int ticks() const;
  bool syncing() const;
  // The last action the enforcer reported; a look without one leaves it in place.
  std::optional<EnforcementAction> lastAction() const;

 private:
  void finishSync();

  const Sync sync_;
  const Look onLook_;
  const AgentCadence cadence_;
  const Clock& clock_;

  mutable std::mutex gate_;
  std::thread syncTask_;
  bool syncRunning_ = false;
  // Due times are kept on the boot clock: a change of the time of day can neither hold syncs
  // back nor bunch them, and the time asleep counts, so a wake past the due time syncs at once.
  BootClock::time_point nextSync_ = BootClock::time_point::min();
  int syncs_ = 0;
  int ticks_ = 0;
  std::optional<EnforcementAction> lastAction_;
};

}  // namespace brindlecove
