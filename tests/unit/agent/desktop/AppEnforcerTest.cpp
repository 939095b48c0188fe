/*
 * Drives an AppEnforcer over a fake desktop by calling tick() with chosen instants, and checks
 * what it reports, closes and announces. Rig wires the enforcer to the fakes; the tests change the
 * plan or the application in front between ticks, then read the returned action along with the
 * process ids and notices the fakes recorded. No real time passes, so a pending quit request ages
 * only by the instants given to tick(). Unarmed, the enforcer just reports; armed, it asks the
 * application to quit and later forces it.
 */
#include "agent/desktop/AppEnforcer.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "support/FakeWorkspace.h"
#include "support/RecordingNotifier.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using TimePoint = AppEnforcer::TimePoint;

const TimePoint kNoon = TimePoint(date::sys_days{date::year{2024} / 3 / 10}) + 12h;
const RunningApplication kGame{"com.example.Game", 501, "Game"};
const RunningApplication kEditor{"com.example.Editor", 502, "Editor"};
const std::string kGameBlocked = "Game is not allowed on this computer. Your family set that.";

EnforcementPlan blocking(std::string identifier) {
  EnforcementPlan plan;
  plan.appRules.push_back({std::move(identifier), AppAction::block, std::nullopt, false});
  return plan;
}

// Seconds after noon. Rounding matters for values such as 19.9, which a double cannot hold exactly
// and a plain cast would cut down.
TimePoint at(double seconds) {
  return kNoon + std::chrono::round<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

// An enforcer over a fake desktop with the game in front, blocked.
struct Rig {
  // The members are complete before this body runs, so the plan, the armed state and the game are
  // all in place before a test's first tick.
  explicit Rig(bool armed) {
    enforcer.setPlan(blocking("com.example.Game"));
    enforcer.setArmed(armed);
    workspace.show(kGame);
  }

  // Members are built in this order and destroyed in reverse. The watcher refers to the workspace,
  // and the enforcer to all three, so the enforcer has to stay last.
  testing::FakeWorkspace workspace;
  testing::RecordingNotifier notifier;
  ForegroundWatcher watcher{workspace};
  AppEnforcer enforcer{watcher, workspace, notifier};
};

TEST(AppEnforcerTest, StartsUnarmedWithAPlanThatAllowsEverything) {
  Rig rig(false);
  // The rig's own enforcer already has a plan, so a second one over the same desktop shows the
  // initial state. The game is in front, yet the empty plan refuses nothing.
  AppEnforcer fresh(rig.watcher, rig.workspace, rig.notifier);
  EXPECT_FALSE(fresh.armed());
  EXPECT_EQ(fresh.plan(), EnforcementPlan());
  EXPECT_EQ(fresh.tick(kNoon), std::nullopt);
}

TEST(AppEnforcerTest, NothingInFrontGivesNoAction) {
  Rig rig(true);
  rig.workspace.front.reset();
  EXPECT_EQ(rig.enforcer.tick(kNoon), std::nullopt);
  EXPECT_TRUE(rig.workspace.terminated.empty());
}

TEST(AppEnforcerTest, UnarmedReportsEveryRefusalWithItsSentenceAndClosesNothing) {
  Rig rig(false);
  // The instants run well past the 20 seconds after which an armed enforcer would force the quit;
  // the answer stays the same.
  for (const double second : {0.0, 5.0, 10.0, 25.0, 60.0}) {
    EXPECT_EQ(
        rig.enforcer.tick(at(second)),
        (EnforcementAction{"com.example.Game", EnforcementReason::blocked, false, kGameBlocked}))
        << second;
  }
  rig.enforcer.setPlan(blocking("com.apple.finder"));
  rig.workspace.show({"com.apple.finder", 1, "Finder"});
  const auto finder = rig.enforcer.tick(at(65));
  ASSERT_TRUE(finder);
  EXPECT_FALSE(finder->closed);
  EXPECT_TRUE(rig.workspace.terminated.empty());
  EXPECT_TRUE(rig.workspace.forceTerminated.empty());
  EXPECT_TRUE(rig.notifier.notices.empty());
}

TEST(AppEnforcerTest, ArmedLeavesTheNeverClosedApplicationsAloneComparingExactly) {
  Rig rig(true);
  // Each identifier gets a plan that blocks it, so the empty answer comes from the exemption and
  // not from a lack of rules.
  for (const std::string_view identifier : AppEnforcer::neverClosed) {
    rig.enforcer.setPlan(blocking(std::string(identifier)));
    rig.workspace.show({std::string(identifier), 600, "System"});
    EXPECT_EQ(rig.enforcer.tick(kNoon), std::nullopt) << identifier;
  }
  EXPECT_TRUE(rig.workspace.terminated.empty());

  // Differs from Finder's identifier only in case, and is closed like any other application.
  rig.enforcer.setPlan(blocking("com.apple.FINDER"));
  rig.workspace.show({"com.apple.FINDER", 601, "Finder"});
  const auto action = rig.enforcer.tick(kNoon + 5s);
  ASSERT_TRUE(action);
  EXPECT_TRUE(action->closed);
}

TEST(AppEnforcerTest, ArmedAsksOnceThenForceQuitsAtTheFirstTickAfterTheGracePeriod) {
  // Each row gives the fake's answers, the seconds at which tick() runs and the value of closed
  // expected from each tick. In the first row the request at 0 counts as closed, 5 to 19.9 only
  // wait, and 20 forces the quit. A refused polite request still starts the period: with ticks at
  // 0, 10 and 20 the force-quit comes at 20.
  const struct {
    const char* name;
    bool acceptsTerminate;
    bool acceptsForceTerminate;
    std::vector<double> ticks;
    std::vector<bool> closed;
    // Counts attempts, refused ones included: in the last row the force-quit fails at 20 and is
    // tried again at 25, which makes two.
    std::size_t forceQuits;
  } cases[] = {
      {"quit at 20 s",
       true,
       true,
       {0, 5, 10, 15, 19.9, 20},
       {true, false, false, false, false, true},
       1},
      {"quit at the next tick",
       true,
       true,
       {0, 5, 10, 15, 25},
       {true, false, false, false, true},
       1},
      {"polite request refused", false, true, {0, 10, 20}, {false, false, true}, 1},
      {"force-quit refused", true, false, {0, 20, 25}, {true, false, false}, 2},
  };
  for (const auto& c : cases) {
    Rig rig(true);
    rig.workspace.acceptsTerminate = c.acceptsTerminate;
    rig.workspace.acceptsForceTerminate = c.acceptsForceTerminate;
    std::vector<bool> closed;
    std::size_t closings = 0;
    for (const double second : c.ticks) {
      const auto action = rig.enforcer.tick(at(second));
      // An assertion and not an expectation, because the lines below dereference the action.
      ASSERT_TRUE(action) << c.name << " at " << second;
      EXPECT_EQ(action->message, kGameBlocked);
      closed.push_back(action->closed);
      closings += action->closed ? 1 : 0;
    }
    EXPECT_EQ(closed, c.closed) << c.name;
    // One polite request in every row, whether it was accepted or not.
    EXPECT_EQ(rig.workspace.terminated, std::vector<pid_t>{501}) << c.name;
    EXPECT_EQ(rig.workspace.forceTerminated.size(), c.forceQuits) << c.name;
    // A notice goes out only for a tick that closed something: two in the first row, one in the
    // last.
    EXPECT_EQ(rig.notifier.notices,
              std::vector<std::string>(closings, "Brindlecove: " + kGameBlocked))
        << c.name;
  }
}

TEST(AppEnforcerTest, ForgetsTheRequestWhenTheApplicationIsAllowedAgain) {
  Rig rig(true);
  rig.enforcer.tick(at(0));
  rig.enforcer.setPlan(EnforcementPlan());
  EXPECT_EQ(rig.enforcer.tick(at(5)), std::nullopt);
  rig.enforcer.setPlan(blocking("com.example.Game"));
  // Had the request from second 0 been kept, 25 seconds would be past the grace period and lead to
  // a force-quit. A second polite request to 501 shows that the count began anew.
  EXPECT_TRUE(rig.enforcer.tick(at(25))->closed);
  EXPECT_EQ(rig.workspace.terminated, (std::vector<pid_t>{501, 501}));
  EXPECT_TRUE(rig.workspace.forceTerminated.empty());
}

TEST(AppEnforcerTest, ForgetsTheRequestWhenTheApplicationIsGone) {
  Rig rig(true);
  rig.enforcer.tick(at(0));
  // The game is still in front but no longer alive, so the tick reports the refusal, closes
  // nothing and drops the request.
  rig.workspace.live.clear();
  const auto gone = rig.enforcer.tick(at(5));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->closed);
  rig.workspace.show(kGame);
  EXPECT_TRUE(rig.enforcer.tick(at(25))->closed);
  EXPECT_EQ(rig.workspace.terminated, (std::vector<pid_t>{501, 501}));
  EXPECT_TRUE(rig.workspace.forceTerminated.empty());
}

TEST(AppEnforcerTest, AnApplicationBackInFrontAfterTheGracePeriodIsForceQuitAtOnce) {
  Rig rig(true);
  rig.enforcer.tick(at(0));
  // It quit by itself and another application came to the front; the request stays.
  rig.workspace.live.erase(501);
  rig.workspace.show(kEditor);
  // The tick sees only the editor, which no rule names, so the game's request is left as it was.
  EXPECT_EQ(rig.enforcer.tick(at(5)), std::nullopt);
  rig.workspace.show(kGame);
  // Same process id, 30 seconds after the first request: the period has run out, so no second
  // polite request is made.
  EXPECT_TRUE(rig.enforcer.tick(at(30))->closed);
  EXPECT_EQ(rig.workspace.terminated, std::vector<pid_t>{501});
  EXPECT_EQ(rig.workspace.forceTerminated, std::vector<pid_t>{501});
}

TEST(AppEnforcerTest, ResetForgetsEveryRequest) {
  Rig rig(true);
  rig.enforcer.tick(at(0));
  rig.enforcer.reset();
  // Without the reset, this tick at 25 seconds would force the quit; with it, the game is asked
  // politely once more.
  EXPECT_TRUE(rig.enforcer.tick(at(25))->closed);
  EXPECT_EQ(rig.workspace.terminated, (std::vector<pid_t>{501, 501}));
}

TEST(AppEnforcerTest, ANoticeFunctionTakesThePlaceOfTheNotifier) {
  Rig rig(true);
  std::vector<std::string> shown;
  // The function receives the bare sentence, without the "Brindlecove: " that the notifier's text
  // begins with.
  rig.enforcer.tick(at(0), [&](const std::string& sentence) { shown.push_back(sentence); });
  EXPECT_EQ(shown, std::vector<std::string>{kGameBlocked});
  EXPECT_TRUE(rig.notifier.notices.empty());
}

TEST(AppEnforcerTest, MeasuresTheDailyLimitWithTheForegroundMinutesOfThePlansDay) {
  Rig rig(false);
  EnforcementPlan plan;
  plan.timezone = "Asia/Tokyo";
  // The rule writes the identifier in lower case and still applies to com.example.Game, unlike the
  // exact comparison used for the applications that are never closed.
  plan.appRules.push_back({"com.example.game", AppAction::limited, 1, false});
  rig.enforcer.setPlan(plan);
  // The first tick credits nothing, the second brings 30 seconds, which is 0 whole minutes, and
  // the third brings 60 seconds. That makes 1 minute and reaches the limit, so a tick counts its
  // own gap before it decides.
  EXPECT_EQ(rig.enforcer.tick(at(0)), std::nullopt);
  EXPECT_EQ(rig.enforcer.tick(at(30)), std::nullopt);
  EXPECT_EQ(rig.enforcer.tick(at(60)),
            (EnforcementAction{"com.example.Game", EnforcementReason::limitReached, false,
                               "Today's time for Game is used up \u2014 1 minutes."}));
  // The enforcer passed the plan's zone on to the watcher, which decides the day the minutes
  // belong to.
  EXPECT_EQ(rig.watcher.timezone(), "Asia/Tokyo");
}

}  // namespace
}  // namespace brindlecove
