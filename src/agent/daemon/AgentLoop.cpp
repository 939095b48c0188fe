#include "agent/daemon/AgentLoop.h"

namespace brindlecove {
namespace {

std::chrono::nanoseconds seconds(double value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

}  // namespace

AgentLoop::AgentLoop(Sync sync, Look onLook, AgentCadence cadence, const Clock& clock)
    : sync_(std::move(sync)), onLook_(std::move(onLook)), cadence_(cadence), clock_(clock) {}

AgentLoop::~AgentLoop() {
  std::thread task;
  {
    std::lock_guard lock(gate_);
    task = std::move(syncTask_);
  }
  if (task.joinable()) {
    task.join();
  }
}

void AgentLoop::run() {
  for (;;) {
    look();
    std::this_thread::sleep_for(seconds(cadence_.enforce));
  }
}

void AgentLoop::look() {
  const auto now = clock_.bootNow();
  const auto timeOfDay = clock_.now();
  {
    std::lock_guard lock(gate_);
    if (now >= nextSync_) {
      if (syncRunning_) {
        nextSync_ = now + seconds(cadence_.enforce);
      } else {
        syncRunning_ = true;
        nextSync_ = now + seconds(cadence_.sync);
        // The previous task has finished (it cleared syncRunning_), so this join is immediate.
        if (syncTask_.joinable()) {
          syncTask_.join();
        }
        syncTask_ = std::thread([this] {
          sync_();
          finishSync();
        });
      }
    }
    ++ticks_;
  }
  if (!onLook_) {
    return;
  }
  // The tick runs without the gate, so the accessors never wait on the desktop.
  std::optional<EnforcementAction> action = onLook_(timeOfDay);
  if (action) {
    std::lock_guard lock(gate_);
    lastAction_ = std::move(action);
  }
}

void AgentLoop::finishSync() {
  std::lock_guard lock(gate_);
  syncRunning_ = false;
  ++syncs_;
}

int AgentLoop::syncs() const {
  std::lock_guard lock(gate_);
  return syncs_;
}

int AgentLoop::ticks() const {
  std::lock_guard lock(gate_);
  return ticks_;
}

bool AgentLoop::syncing() const {
  std::lock_guard lock(gate_);
  return syncRunning_;
}

std::optional<EnforcementAction> AgentLoop::lastAction() const {
  std::lock_guard lock(gate_);
  return lastAction_;
}

}  // namespace brindlecove
