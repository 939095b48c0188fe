#include "agent/daemon/AgentLoop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <vector>

#include "support/FakeClock.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A sync that runs until the test lets it finish.
class HeldSync {
 public:
  void operator()() {
    std::unique_lock lock(gate_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= started_; });
  }
  void release() {
    std::lock_guard lock(gate_);
    ++released_;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(gate_);
    return started_;
  }
  // False when the sync did not start within a generous while.
  bool waitStarted(int count) {
    std::unique_lock lock(gate_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
  }

 private:
  std::mutex gate_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

void waitUntilIdle(const AgentLoop& loop) {
  while (loop.syncing()) {
    std::this_thread::yield();
  }
}

// Lets the loop's `count`-th sync run to its end; false when it never started.
bool runsToItsEnd(HeldSync& sync, const AgentLoop& loop, int count) {
  if (!sync.waitStarted(count)) {
    return false;
  }
  sync.release();
  waitUntilIdle(loop);
  return true;
}

// An enforcer that reports nothing and records the time of day it was given at each look.
AgentLoop::Look recordingLooks(std::vector<std::chrono::system_clock::time_point>& looks) {
  return [&looks](std::chrono::system_clock::time_point now) {
    looks.push_back(now);
    return std::optional<EnforcementAction>();
  };
}

TEST(AgentLoopTest, OneSyncAtATimeOnTheCadence) {
  FakeClock clock;
  HeldSync sync;
  std::vector<std::chrono::system_clock::time_point> looks;
  AgentLoop loop([&] { sync(); }, recordingLooks(looks), AgentCadence{5, 300}, clock);

  loop.look();  // the first look starts a sync at once
  ASSERT_TRUE(sync.waitStarted(1));
  EXPECT_TRUE(loop.syncing());

  clock.advance(300s);  // due again while the first still runs: no second sync
  loop.look();
  clock.advance(3s);
  loop.look();
  EXPECT_EQ(sync.started(), 1);

  sync.release();
  waitUntilIdle(loop);
  EXPECT_EQ(loop.syncs(), 1);
  clock.advance(2s);  // the delayed sync starts at the first look after the first one ended
  loop.look();
  ASSERT_TRUE(runsToItsEnd(sync, loop, 2));

  clock.advance(299s);  // not yet 300 s after the second started
  loop.look();
  EXPECT_EQ(sync.started(), 2);
  clock.advance(1s);
  loop.look();
  ASSERT_TRUE(runsToItsEnd(sync, loop, 3));

  EXPECT_EQ(loop.syncs(), 3);
  EXPECT_EQ(loop.ticks(), 6);
  ASSERT_EQ(looks.size(), 6u);
  EXPECT_EQ(looks.back(), clock.now());
}

TEST(AgentLoopTest, WallClockJumpsDoNotChangeTheCadence) {
  FakeClock clock;
  HeldSync sync;
  AgentLoop loop([&] { sync(); }, nullptr, AgentCadence{5, 300}, clock);
  loop.look();
  ASSERT_TRUE(runsToItsEnd(sync, loop, 1));

  clock.setWall(clock.now() + std::chrono::hours(24 * 365));
  loop.look();
  EXPECT_EQ(sync.started(), 1);
  EXPECT_EQ(loop.ticks(), 2);
}

// The time asleep counts toward the next sync, and the enforcer still gets the time of day,
// however the time of day was moved meanwhile.
TEST(AgentLoopTest, TheFirstLookAfterAWakeSyncsWhateverTheTimeOfDay) {
  struct Case {
    const char* name;
    std::chrono::hours timeOfDayMoved;
  } cases[] = {
      {"set back", std::chrono::hours(-24)},
      {"set forward", std::chrono::hours(24 * 365)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    HeldSync sync;
    std::vector<std::chrono::system_clock::time_point> looks;
    AgentLoop loop([&] { sync(); }, recordingLooks(looks), AgentCadence{5, 300}, clock);
    loop.look();
    ASSERT_TRUE(runsToItsEnd(sync, loop, 1));

    clock.advance(10s);  // ten seconds awake, then an hour asleep
    clock.sleep(std::chrono::hours(1));
    clock.setWall(clock.now() + c.timeOfDayMoved);
    loop.look();
    ASSERT_TRUE(runsToItsEnd(sync, loop, 2));
    EXPECT_EQ(looks.back(), clock.now());

    clock.advance(295s);  // 300 s after the wake's sync, not before
    loop.look();
    EXPECT_EQ(sync.started(), 2);
    clock.advance(5s);
    loop.look();
    ASSERT_TRUE(runsToItsEnd(sync, loop, 3));
  }
}

TEST(AgentLoopTest, LastActionIsTheLastOneTheEnforcerReported) {
  const EnforcementAction game{"org.example.Game", EnforcementReason::blocked, false, "No."};
  const EnforcementAction chat{"org.example.Chat", EnforcementReason::limitReached, true, "Up."};
  struct Look {
    std::optional<EnforcementAction> reported;
    std::optional<EnforcementAction> last;
  } looks[] = {
      {std::nullopt, std::nullopt}, {game, game}, {std::nullopt, game}, {chat, chat},
      {std::nullopt, chat},
  };
  FakeClock clock;
  size_t at = 0;
  AgentLoop loop([] {}, [&](auto) { return looks[at].reported; }, AgentCadence{5, 300}, clock);
  for (; at < std::size(looks); ++at) {
    loop.look();
    EXPECT_EQ(loop.lastAction(), looks[at].last) << "look " << at;
  }
  EXPECT_EQ(loop.ticks(), 5);
}

}  // namespace
}  // namespace brindlecove
