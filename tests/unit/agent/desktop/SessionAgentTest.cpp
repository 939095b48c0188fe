/*
 * Runs a SessionAgent against a real SessionServer on a socket in a temporary folder, while the
 * desktop, the notices and the identities the server sees are fakes. connectionPass() connects
 * when needed, reports the applications and returns the wait until the next pass. Plans arrive on
 * a reader thread that hands them to the enforcer, and tick() applies the one held. Because
 * reports and plans cross threads, the tests wait with eventually() for an effect before they
 * check what follows from it.
 */
#include "agent/desktop/SessionAgent.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/daemon/SessionServer.h"
#include "support/FakeClock.h"
#include "support/FakePeerIdentity.h"
#include "support/FakeWorkspace.h"
#include "support/RecordingNotifier.h"
#include "support/SessionSocket.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const std::string kBlocked =
    R"({"app_rules":[{"package_name":"org.example.Game","action":"block"}]})";
const std::string kGameRefused = "Game is not allowed on this computer. Your family set that.";
const RunningApplication kGame{"org.example.Game", 501, "Game"};
// The empty name makes reports fall back on the identifier.
const RunningApplication kEditor{"org.example.Editor", 502, ""};
// Three different periods, so the value connectionPass() returns shows which way it went: 30 s
// when connected, 15 s when it has to try again.
const SessionAgent::Cadence kCadence{.report = 30s, .retry = 15s, .tick = 5s};

// An agent over a fake desktop with the game in front, and a session server in a temporary
// folder that serves it.
class SessionAgentTest : public ::testing::Test {
 protected:
  SessionAgentTest() {
    // The image is the same path that startServer() gives the server, so change both together.
    agents.set(SessionPeer{.uid = 65534, .pid = 1, .image = "/usr/bin/env"});
    // Three applications run, but the one without an identifier cannot be named in a report, so
    // the tests expect two.
    workspace.running = {kEditor, kGame, {"", 503, "No id"}};
    workspace.show(kGame);
  }

  std::unique_ptr<SessionServer> startServer() {
    auto server = std::make_unique<SessionServer>(socketPath, peers, clock, "/usr/bin/env");
    EXPECT_TRUE(server->start());
    return server;
  }

  // Ticks until the enforcer holds `plan`, which the reader thread hands over.
  bool told(const EnforcementPlan& plan) {
    return eventually([&] { return enforcer.plan() == plan; });
  }

  testing::TempDir dir;
  const std::filesystem::path socketPath = dir / "session.sock";
  testing::FakeClock clock;
  testing::FakePeerIdentity agents;
  testing::FakeCodeSignature signature;
  SessionPeerIdentity peers{agents, signature};

  testing::FakeWorkspace workspace;
  testing::RecordingNotifier notifier;
  ForegroundWatcher watcher{workspace};
  AppEnforcer enforcer{watcher, workspace, notifier};
  // The server runs inside this test process, so the client is told to expect the current user at
  // the other end.
  SessionClient client{socketPath, LinuxPeerIdentity::shared(), ::geteuid()};
  std::vector<std::string> out;
  std::vector<std::string> err;
  // Declared last and so destroyed first, while the client, the enforcer and the two vectors it
  // writes to still exist.
  SessionAgent agent{client,
                     workspace,
                     enforcer,
                     "ada",
                     [this](std::string_view l) { out.emplace_back(l); },
                     [this](std::string_view l) { err.emplace_back(l); }};
};

TEST_F(SessionAgentTest, WithoutADaemonItSaysSoRetriesLaterAndDecidesNothing) {
  EXPECT_EQ(agent.connectionPass(kCadence), 15s);
  EXPECT_EQ(
      err, std::vector<std::string>{"No Brindlecove daemon is listening on " + socketPath.string() +
                                    ", or the socket there is not root's. Nothing is "
                                    "being enforced in this session."});
  // No plan has come from a daemon yet, so the tick returns without even looking at the desktop.
  agent.tick(std::chrono::system_clock::now());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(workspace.frontmostLooks, 0);
}

TEST_F(SessionAgentTest, ConnectsReportsAndTicksUnderThePublishedPlan) {
  auto server = startServer();
  // Published before the agent connects, so the server has to keep the plan and send it to a
  // client that comes later.
  server->publish(kBlocked, true);
  EXPECT_EQ(agent.connectionPass(kCadence), 30s);
  EXPECT_TRUE(err.empty());
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 2; }));
  EXPECT_EQ(server->reportedApps(),
            (std::vector<RunningApp>{{"org.example.Editor", "org.example.Editor"},
                                     {"org.example.Game", "Game"}}));
  EXPECT_EQ(server->present().at(0).foreground, "org.example.Game");

  ASSERT_TRUE(told(EnforcementPlan::parse(kBlocked)));
  // The reader marks the agent told just after it hands the plan over.
  ASSERT_TRUE(eventually([&] {
    agent.tick(std::chrono::system_clock::now());
    return !out.empty();
  }));
  // Ticks that came too early wrote nothing, and the loop above stopped at the first line written.
  // This tick adds the second, which makes exactly two.
  agent.tick(std::chrono::system_clock::now());
  EXPECT_EQ(out, (std::vector<std::string>{kGameRefused, kGameRefused}));
  // Never armed: it reports, and neither closes nor notifies.
  EXPECT_TRUE(workspace.terminated.empty());
  EXPECT_TRUE(notifier.notices.empty());

  // Without a plan the agent goes back to the default one, which allows the game, so the count of
  // lines stays at two.
  server->publish(std::nullopt, false);
  ASSERT_TRUE(told(EnforcementPlan{}));
  agent.tick(std::chrono::system_clock::now());
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(SessionAgentTest, AnUnarmedFirstPlanStartsTheTicksUnderTheDefaultPlan) {
  auto server = startServer();
  agent.connectionPass(kCadence);
  // The default plan refuses nothing and so prints nothing; the looks at the desktop are the only
  // sign that ticks have begun.
  ASSERT_TRUE(eventually([&] {
    agent.tick(std::chrono::system_clock::now());
    return workspace.frontmostLooks > 0;
  }));
  EXPECT_TRUE(out.empty());
}

TEST_F(SessionAgentTest, ConnectedPassesReportTheApplicationsAgain) {
  auto server = startServer();
  agent.connectionPass(kCadence);
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 2; }));
  // One application fewer and nothing in front, so the second report can be told from the first by
  // its size.
  workspace.running = {kGame};
  workspace.front.reset();
  EXPECT_EQ(agent.connectionPass(kCadence), 30s);
  ASSERT_TRUE(eventually([&] { return server->reportedApps().size() == 1; }));
  // A report without a foreground leaves the last one the daemon heard.
  EXPECT_EQ(server->present().at(0).foreground, "org.example.Game");
}

TEST_F(SessionAgentTest, KeepsThePlanWhileTheDaemonRestartsThenTakesTheNewOne) {
  auto server = startServer();
  server->publish(kBlocked, true);
  agent.connectionPass(kCadence);
  ASSERT_TRUE(told(EnforcementPlan::parse(kBlocked)));
  server.reset();
  // Until the client has noticed the loss, the next pass could still take itself for connected and
  // return 30 s.
  ASSERT_TRUE(eventually([&] { return !client.connected(); }));
  // With the daemon gone, the last plan stays in force and the game is still refused.
  agent.tick(std::chrono::system_clock::now());
  EXPECT_EQ(out, std::vector<std::string>{kGameRefused});

  EXPECT_EQ(agent.connectionPass(kCadence), 15s);
  server = startServer();
  EXPECT_EQ(agent.connectionPass(kCadence), 30s);
  // The new daemon has no plan yet: the default plan allows the game.
  ASSERT_TRUE(told(EnforcementPlan{}));
  agent.tick(std::chrono::system_clock::now());
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(SessionAgentTest, TheAppsReportNamesEachApplicationAndTheOneInFront) {
  EXPECT_EQ(
      agent.appsReport(),
      (SessionReport{.type = "apps",
                     .user = "ada",
                     .apps = std::vector<SessionApp>{{"org.example.Editor", "org.example.Editor"},
                                                     {"org.example.Game", "Game"}},
                     .foreground = "org.example.Game"}));
  // A front application without an identifier leaves the foreground out of the report, while the
  // list of applications is present and empty, not missing.
  workspace.front = RunningApplication{"", 503, "No id"};
  workspace.running.clear();
  EXPECT_EQ(agent.appsReport(),
            (SessionReport{.type = "apps", .user = "ada", .apps = std::vector<SessionApp>{}}));
}

}  // namespace
}  // namespace brindlecove
